/*
 * Checks what a crashing process leaves behind and how its report line is built. Each fault runs
 * in a separate probe process, because it ends the process it happens in; the probe's error output
 * and exit status are then compared with a table. The name lookup and line formatting are also
 * called directly with fixed values.
 */
#include "common/crash_reporter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/process_runner.h"

namespace {

// Runs the crash probe with `fault`.
ProcessResult run_probe(const std::string& fault) {
  return run_process(CRASH_PROBE_PATH, {fault});
}

// Lower-case digits and empty text are refused.
bool is_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// True when `line` is "Unhandled exception 0x<code> at 0x<address> (<name>)\n" with an
// eight-digit code (`code` itself unless null) and an address of at least eight digits.
bool is_crash_line(const std::string& line, const char* code, const std::string& name) {
  const std::string prefix = "Unhandled exception 0x";
  const std::string suffix = " (" + name + ")\n";
  // The length check keeps prefix and suffix from overlapping, so the unsigned subtraction below
  // cannot wrap round.
  if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + suffix.size())
    return false;
  if (line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::string middle = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  size_t at = middle.find(" at 0x");
  // Demands exactly eight code digits, and also rejects a missing " at 0x", since npos is not 8
  // either.
  if (at != 8)
    return false;
  std::string printed_code = middle.substr(0, 8);
  // Skips the six characters of " at 0x".
  std::string address = middle.substr(at + 6);
  if (!is_hex(printed_code) || !is_hex(address) || address.size() < 8)
    return false;
  return code == nullptr || printed_code == code;
}

TEST(CrashReporterTest, EveryFaultEndsWithOneLineAndStatus254) {
  struct Case {
    const char* fault;
    const char* code;
    const char* name;
  };
  const Case cases[] = {
      {"null", "C0000005", "EXCEPTION_ACCESS_VIOLATION"},
      {"divide", "C0000094", "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {"throw", "E06D7363", "C++ exception"},
      {"breakpoint", "80000003", "EXCEPTION_BREAKPOINT"},
      {"stack", "C00000FD", "EXCEPTION_STACK_OVERFLOW"},
      {"abort", nullptr, "Unknown exception"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run_probe(c.fault);
    EXPECT_EQ(result.status, 254) << c.fault;
    // The whole error output must be the one line: any text before or after it breaks the prefix
    // or suffix match.
    EXPECT_TRUE(is_crash_line(result.err, c.code, c.name)) << c.fault << ": " << result.err;
  }
}

TEST(CrashReporterTest, NamesComeFromTheFixedTable) {
  EXPECT_STREQ(exception_name(0xC0000005), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_STREQ(exception_name(0x80000004), "EXCEPTION_SINGLE_STEP");
  EXPECT_STREQ(exception_name(0xC00000FD), "EXCEPTION_STACK_OVERFLOW");
  EXPECT_STREQ(exception_name(0xE06D7363), "C++ exception");
  // A code that resembles the known ones but is not in the table gets the fallback name, as zero
  // does.
  EXPECT_STREQ(exception_name(0xC0000007), "Unknown exception");
  EXPECT_STREQ(exception_name(0), "Unknown exception");
}

TEST(CrashReporterTest, LineFormatPadsToEightUpperCaseDigits) {
  char line[128];
  format_crash_line(line, sizeof line, 0xC0000005, 0xABC);
  EXPECT_STREQ(line, "Unhandled exception 0xC0000005 at 0x00000ABC (EXCEPTION_ACCESS_VIOLATION)\n");
  // Eight digits is a minimum: 0x1 is padded to 00000001, while the twelve-digit address is
  // printed in full.
  format_crash_line(line, sizeof line, 0x1, 0x7FFF12345678);
  EXPECT_STREQ(line, "Unhandled exception 0x00000001 at 0x7FFF12345678 (Unknown exception)\n");
}

}  // namespace
