// An operator new that fails on demand: after g_allocations_left more
// allocations (-1: never), every allocation throws std::bad_alloc and sets
// g_allocation_failed.
#ifndef TALVORO_TESTS_ALLOCATION_COUNTDOWN_H_
#define TALVORO_TESTS_ALLOCATION_COUNTDOWN_H_

#include <cstdint>

extern int64_t g_allocations_left;
extern bool g_allocation_failed;

#endif  // TALVORO_TESTS_ALLOCATION_COUNTDOWN_H_
