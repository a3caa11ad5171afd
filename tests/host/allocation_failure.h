// Allocations that fail on demand, for the tests of the C entry points: the test program's
// operator new is replaced, and failAllocation makes a chosen allocation of a call throw
// std::bad_alloc (failEachAllocation: the first, then the second, ...).
//
// The replacement functions are definitions: include this header in exactly one source file of a
// test program.
#ifndef TESTS_HOST_ALLOCATION_FAILURE_H
#define TESTS_HOST_ALLOCATION_FAILURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace allocationfailure {

// Per thread, so that other threads of the program allocate as usual. 0: no failure armed.
inline thread_local long countdown = 0;
inline thread_local bool failed = false;

// Runs call() with its n-th allocation failing; true when call() got that far. An exception that
// leaves call() is a test failure.
template <typename Call>
bool failAllocation(long n, Call&& call) {
  failed = false;
  countdown = n;
  bool threw = false;
  try {
    call();
  } catch (...) {
    threw = true;
  }
  countdown = 0;
  if (threw) ADD_FAILURE() << "an exception left the call when allocation " << n << " failed";
  return failed;
}

// Runs call() with its n-th allocation failing for n = 1, 2, ... until a run allocates fewer than
// n times; after each run that met its failure, checkFailed() looks at the outcome. Returns the
// number of runs that met a failure.
template <typename Call, typename Check>
long failEachAllocation(Call call, Check checkFailed) {
  for (long n = 1;; ++n) {
    if (!failAllocation(n, call)) return n - 1;
    checkFailed();
  }
}

}  // namespace allocationfailure

void* operator new(std::size_t size) {
  if (allocationfailure::countdown > 0 && --allocationfailure::countdown == 0) {
    allocationfailure::failed = true;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The replacement operator new above allocates with malloc, so free is its match; GCC cannot see
// that through the replacement and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

#endif
