/*
 * Turns a fatal signal or a call of std::terminate into one line on standard error and an
 * immediate exit. Both handlers end in report_unhandled_exception: the signal handler first maps
 * the signal and its si_code to an exception code and takes the instruction address from the saved
 * registers, while the terminate handler passes the C++ code and its own return address. The line
 * is built in a stack buffer by helpers that pass a running length along, because a signal handler
 * must not allocate or use stdio. A static initialiser installs the handlers, so no call from main
 * is needed.
 */
#include "common/crash_reporter.h"

#include "common/signal_cleanup.h"
#include "common/status_line_guard.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace {

struct ExceptionName {
  uint32_t code;
  const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xE06D7363, "C++ exception"},
};

// A code gets its name only if the same value stands in kExceptionNames, so change both together.
constexpr uint32_t kCodeMisalignment = 0x80000002;
constexpr uint32_t kCodeBreakpoint = 0x80000003;
constexpr uint32_t kCodeSingleStep = 0x80000004;
constexpr uint32_t kCodeInPageError = 0xC0000006;
constexpr uint32_t kCodeIllegalInstruction = 0xC000001D;
constexpr uint32_t kCodeFltDenormal = 0xC000008D;
constexpr uint32_t kCodeFltDivideByZero = 0xC000008E;
constexpr uint32_t kCodeFltInexact = 0xC000008F;
constexpr uint32_t kCodeFltInvalid = 0xC0000090;
constexpr uint32_t kCodeFltOverflow = 0xC0000091;
constexpr uint32_t kCodeFltUnderflow = 0xC0000093;
constexpr uint32_t kCodeIntDivideByZero = 0xC0000094;
constexpr uint32_t kCodeIntOverflow = 0xC0000095;
constexpr uint32_t kCodePrivInstruction = 0xC0000096;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
// What the C run time raises for abort(); it has no name of its own in the table.
constexpr uint32_t kCodeFatalAppExit = 0x40000015;

// A fault this close to the stack pointer is taken as running out of stack.
constexpr uintptr_t kStackGuardBelow = 64 * 1024;
// The window also reaches above the stack pointer, since a function may lower it by a whole frame
// before first touching the new memory.
constexpr uintptr_t kStackGuardAbove = 256 * 1024;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

constexpr size_t kAlternateStackSize = 64 * 1024;
// Static, so it needs no allocation and stays valid for as long as the handlers are installed.
alignas(16) char g_alternate_stack[kAlternateStackSize];

// Needs `length` below `capacity`. Text that does not fit is cut, and one byte is kept free for
// the terminator: a capacity of 8 takes at most 7 characters.
size_t append_text(char* buffer, size_t capacity, size_t length, const char* text) {
  while (*text != '\0' && length + 1 < capacity)
    buffer[length++] = *text++;
  return length;
}

// Digits are collected lowest first, padded to eight, then written out backwards: 0x401A2C is
// stored as C2A104, gets two zeros and prints as 00401A2C. Sixteen places hold any 64-bit value.
size_t append_hex(char* buffer, size_t capacity, size_t length, uint64_t value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count < 8)
    digits[count++] = '0';
  while (count > 0 && length + 1 < capacity)
    buffer[length++] = digits[--count];
  return length;
}

// With the stack pointer at 0x7F0000100000, faults from 0x7F00000F0000 up to, but not including,
// 0x7F0000140000 count as stack overflow.
bool is_stack_overflow(uintptr_t fault_address, uintptr_t stack_pointer) {
  return fault_address + kStackGuardBelow >= stack_pointer &&
         fault_address < stack_pointer + kStackGuardAbove;
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  const ucontext_t* machine = static_cast<const ucontext_t*>(context);
  uintptr_t instruction = 0;
  // On any other architecture both values stay 0, and the line gives the address as 00000000.
  uintptr_t stack_pointer = 0;
#if defined(__x86_64__)
  instruction = static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
  stack_pointer = static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  instruction = static_cast<uintptr_t>(machine->uc_mcontext.pc);
  stack_pointer = static_cast<uintptr_t>(machine->uc_mcontext.sp);
#else
  (void)machine;
#endif
  bool stack_overflow =
      signal_number == SIGSEGV &&
      is_stack_overflow(reinterpret_cast<uintptr_t>(info->si_addr), stack_pointer);
  report_unhandled_exception(
      exception_code_for_signal(signal_number, info->si_code, stack_overflow), instruction);
}

// std::terminate also runs for causes other than an uncaught exception, such as one leaving a
// noexcept function; all get the C++ code. The address lies in the code that called this handler,
// not at the throw.
[[noreturn]] void on_terminate() {
  report_unhandled_exception(kCodeCppException,
                             reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

}  // namespace

// Installed at start-up: common/CMakeLists.txt lists this unit among those every program that
// links the common library takes whole.
[[maybe_unused]] static const bool g_crash_reporter_installed = (install_crash_reporter(), true);

const char* exception_name(uint32_t code) {
  for (const ExceptionName& entry : kExceptionNames) {
    if (entry.code == code)
      return entry.name;
  }
  return "Unknown exception";
}

uint32_t exception_code_for_signal(int signal_number, int signal_code, bool stack_overflow) {
  switch (signal_number) {
    case SIGSEGV:
      if (stack_overflow)
        return kCodeStackOverflow;
      return kCodeAccessViolation;
    case SIGBUS:
      if (signal_code == BUS_ADRALN)
        return kCodeMisalignment;
      return kCodeInPageError;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV:
          return kCodeIntDivideByZero;
        case FPE_INTOVF:
          return kCodeIntOverflow;
        case FPE_FLTDIV:
          return kCodeFltDivideByZero;
        case FPE_FLTOVF:
          return kCodeFltOverflow;
        case FPE_FLTUND:
          return kCodeFltUnderflow;
        case FPE_FLTRES:
          return kCodeFltInexact;
        case FPE_FLTINV:
          return kCodeFltInvalid;
        case FPE_FLTSUB:
          return kCodeFltDenormal;
        // Reached for si_code values that name no arithmetic fault, as when another process sends
        // SIGFPE with kill.
        default:
          return kCodeFltInvalid;
      }
    case SIGILL:
      if (signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG)
        return kCodePrivInstruction;
      return kCodeIllegalInstruction;
    case SIGTRAP:
      if (signal_code == TRAP_TRACE)
        return kCodeSingleStep;
      return kCodeBreakpoint;
    case SIGABRT:
      // exception_name finds no entry for this code, so abort() is reported as "Unknown
      // exception".
      return kCodeFatalAppExit;
    default:
      return 0;
  }
}

size_t format_crash_line(char* buffer, size_t capacity, uint32_t code, uintptr_t address) {
  if (capacity == 0)
    return 0;
  size_t length = append_text(buffer, capacity, 0, "Unhandled exception 0x");
  length = append_hex(buffer, capacity, length, code);
  length = append_text(buffer, capacity, length, " at 0x");
  length = append_hex(buffer, capacity, length, address);
  length = append_text(buffer, capacity, length, " (");
  length = append_text(buffer, capacity, length, exception_name(code));
  length = append_text(buffer, capacity, length, ")\n");
  // In bounds because the helpers never let `length` pass capacity - 1.
  buffer[length] = '\0';
  return length;
}

void report_unhandled_exception(uint32_t code, uintptr_t address) {
  erase_status_line_if_shown();
  // The longest line, with a 16-digit address and the longest name in the table, takes 90
  // characters and the terminator.
  char line[160];
  size_t length = format_crash_line(line, sizeof line, code, address);
  size_t written = 0;
  // write may accept only part of the line, so the rest is sent again; an error ends the attempt,
  // and clean-up and exit still follow.
  while (written < length) {
    ssize_t result = write(STDERR_FILENO, line + written, length - written);
    if (result <= 0)
      break;
    written += static_cast<size_t>(result);
  }
  // Temporary output files that have a name would outlive the process.
  remove_temporary_files();
  // Skips atexit handlers and static destructors, which could hang or fault in a broken process. A
  // waiting parent sees the low eight bits, 254.
  _exit(-2);
}

void install_crash_reporter() {
  stack_t alternate = {};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  sigaltstack(&alternate, nullptr);

  struct sigaction action = {};
  action.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK lets the handler run when the normal stack is used up; SA_SIGINFO supplies the
  // si_code, fault address and registers it reads.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals)
    sigaction(signal_number, &action, nullptr);

  std::set_terminate(on_terminate);
}
