#pragma once

// Runs one of the programs as a child process and collects what a caller sees of it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

/// The locales a test runs a program under, each named for the code page it selects.
/// A Shift_JIS locale, made for the tests in TEST_LOCALE_DIR: CP932.
inline constexpr char kShiftJisLocale[] = "ja_JP.SJIS";
/// The C/POSIX locale: UTF-8.
inline constexpr char kCLocale[] = "C";
/// A UTF-8 locale: UTF-8.
inline constexpr char kUtf8Locale[] = "C.UTF-8";

/// False (and the test fails) when `locale` is the Shift_JIS locale and it was not made: the
/// `locales` package is missing.
inline bool test_locale_available(const char* locale) {
  if (std::string(locale) != kShiftJisLocale ||
      access(TEST_LOCALE_DIR "/ja_JP.SJIS/LC_CTYPE", R_OK) == 0)
    return true;
  ADD_FAILURE() << "no Shift_JIS test locale in " TEST_LOCALE_DIR " (is `locales` installed?)";
  return false;
}

/// Sets LC_ALL to `locale` in this process's environment, with LOCPATH pointing at the tests'
/// own locales (glibc still finds the built-in C.UTF-8 there).
inline void set_test_locale(const char* locale) {
  setenv("LOCPATH", TEST_LOCALE_DIR, 1);
  setenv("LC_ALL", locale, 1);
}

/// What a finished process left: its status and both output streams.
struct ProcessResult {
  int status = -1;  ///< Exit status, or 1000 + the signal that ended the process.
  std::string out, err;
};

/// How a child process starts with SIGXFSZ, the signal that a write past its file size limit
/// raises.
enum class FileSizeSignal {
  inherited,  ///< As this process has it.
  ignored,    ///< The write fails with EFBIG instead, as on a full disk.
  fatal,      ///< Its default action, which ends the process.
};

/// What a child process starts with beyond run_process's defaults.
struct ProcessOptions {
  /// The folder it runs in; empty: this process's working directory.
  std::string working_directory = {};
  /// The name it is invoked by (its argv[0]); none: the program's path.
  std::optional<std::string> program_name = {};
  /// No file it writes may grow past this many bytes (RLIMIT_FSIZE).
  rlim_t file_size_limit = RLIM_INFINITY;
  FileSizeSignal file_size_signal = FileSizeSignal::inherited;
  /// SIGALRM ends it after this many seconds, so that a run that blocks fails instead of
  /// hanging the test; 0: never.
  unsigned alarm_seconds = 0;
  /// A 4 GB allocation fails: under the address sanitizer, which reserves far more address
  /// space than that, through its own allocation cap (256 MiB); otherwise through a 1 GiB
  /// address-space limit.
  bool cap_memory = false;
  /// The file mode creation mask it starts with; none: this process's.
  std::optional<mode_t> umask = {};
};

namespace process_runner_detail {

// Reads both pipes to their end at once, so that a child that fills one of them never waits
// on the other.
inline void read_both(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* texts[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// In the child, before it runs the program.
inline void apply(const ProcessOptions& options) {
  if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
    _exit(126);
  if (options.umask)
    umask(*options.umask);
  if (options.file_size_signal != FileSizeSignal::inherited)
    signal(SIGXFSZ, options.file_size_signal == FileSizeSignal::ignored ? SIG_IGN : SIG_DFL);
  if (options.file_size_limit != RLIM_INFINITY) {
    const rlimit limit = {options.file_size_limit, options.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.cap_memory) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":max_allocation_size_mb=256").c_str(), 1);
#else
    const rlimit memory = {rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
  }
  alarm(options.alarm_seconds);  // Kept across execv.
}

}  // namespace process_runner_detail

/// Runs `program` with `arguments` in the locale `locale` (LC_ALL; by default the Shift_JIS
/// locale, so CP932), with standard input closed and as `options` say, and waits for it.
inline ProcessResult run_process(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const char* locale = kShiftJisLocale,
                                 const ProcessOptions& options = {}) {
  test_locale_available(locale);
  // Pipes rather than files: a file size limit applies to files only.
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    close(0);
    set_test_locale(locale);
    process_runner_detail::apply(options);
    const std::string& name = options.program_name ? *options.program_name : program;
    std::vector<char*> argv = {const_cast<char*>(name.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]), close(err[1]);
  ProcessResult result;
  process_runner_detail::read_both(out[0], err[0], &result.out, &result.err);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return result;
}
