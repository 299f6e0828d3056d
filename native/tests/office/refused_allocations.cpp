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

// Every form of new and delete that the sanitizers replace is replaced here too, so that no block
// is freed by a form other than the one that allocated it.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
