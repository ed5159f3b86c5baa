#pragma once

#include <cstddef>
#include <cstdint>

/// Exception codes that the crash reporter prints for the faults it catches.
inline constexpr uint32_t kCodeAccessViolation = 0xC0000005;
inline constexpr uint32_t kCodeCppException = 0xE06D7363;

/// The name printed for an exception code; "Unknown exception" for a code not in the table.
const char* exception_name(uint32_t code);

/// The exception code for a fatal signal and its si_code; `stack_overflow` marks a SIGSEGV in
/// the stack guard area.
uint32_t exception_code_for_signal(int signal_number, int signal_code, bool stack_overflow);

/// Formats "Unhandled exception 0x%08X at 0x%08X (%s)\n" into `buffer` without allocating
/// (the address with at least eight upper-case hex digits). Returns the length written.
size_t format_crash_line(char* buffer, size_t capacity, uint32_t code, uintptr_t address);

/// Prints the crash line for `code` at `address` on standard error and ends the process at once
/// with exit status -2. Async-signal-safe.
[[noreturn]] void report_unhandled_exception(uint32_t code, uintptr_t address);

/// Installs the last-chance handlers: the fatal signals on an alternate stack, and the handler
/// for exception objects that nothing catches. Runs during static initialisation of every
/// program that links the common library.
void install_crash_reporter();
