// Crashes in the way its argument names, so that tests can watch the crash reporter's line
// and exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Volatile keeps the compiler from working out the values and folding or dropping the faulting
// operations.
volatile int g_zero = 0;
volatile int g_depth_limit = 1 << 30;
// The pointer itself is volatile, not the int it points to.
int* volatile g_null = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) int dereference_null() {
  return *g_null;
}

__attribute__((noinline, no_sanitize("undefined"))) int divide_by_zero() {
  return 7 / g_zero;
}

// The volatile kilobyte uses up stack in each call, and the addition after the recursive call
// keeps the frame needed, so the recursion cannot become a loop.
__attribute__((noinline, no_sanitize("address"))) int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > g_depth_limit)
    return frame[0];
  return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  const char* fault = argv[1];
  if (std::strcmp(fault, "null") == 0)
    return dereference_null();
  if (std::strcmp(fault, "divide") == 0)
    return divide_by_zero();
  if (std::strcmp(fault, "throw") == 0)
    throw std::runtime_error("nobody catches this");
  if (std::strcmp(fault, "breakpoint") == 0)
    __asm__ volatile("int3");
  if (std::strcmp(fault, "stack") == 0)
    return recurse(0);
  if (std::strcmp(fault, "abort") == 0)
    std::abort();
  // Reached for an unknown fault name; a wrong argument count gives 2 instead.
  return 3;
}
