#include "office/refused_allocations.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qmx::test {
namespace {

thread_local size_t t_refused_from = SIZE_MAX;

}  // namespace

RefusedAllocations::RefusedAllocations(size_t from_size) : m_previous(t_refused_from) {
  t_refused_from = from_size;
}

RefusedAllocations::~RefusedAllocations() { t_refused_from = m_previous; }

}  // namespace qmx::test

namespace {

void* allocate(size_t size) {
  if (size >= qmx::test::t_refused_from) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
