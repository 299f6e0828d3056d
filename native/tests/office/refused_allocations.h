#pragma once

// Allocation failures on demand for the office tests, whose binary replaces the global operator
// new: while a `RefusedAllocations` lives, every allocation through operator new of at least
// its size on the same thread throws std::bad_alloc, as it would on a machine out of memory.
// Allocations through malloc (libzip's own, the codecs') are not affected.

#include <cstddef>

namespace qmx::test {

class RefusedAllocations {
 public:
  explicit RefusedAllocations(size_t from_size);
  ~RefusedAllocations();
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;

 private:
  size_t m_previous;
};

}  // namespace qmx::test
