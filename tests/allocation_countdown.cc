// The replaceable allocation functions of the fault test program, in a
// translation unit of their own so that no caller sees them inlined.
#include "tests/allocation_countdown.h"

#include <cstdlib>
#include <new>

int64_t g_allocations_left = -1;
bool g_allocation_failed = false;

void* operator new(std::size_t n) {
  if (g_allocations_left == 0) {
    g_allocation_failed = true;
    throw std::bad_alloc();
  }
  if (g_allocations_left > 0) --g_allocations_left;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
