#pragma once

// Runs one of the programs on a pseudo-terminal, as a person at a terminal sees it.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/process_runner.h"

/// Runs `program` with `arguments` on a new pseudo-terminal (TERM=xterm) in the locale
/// `locale`, in this process's working directory, and gives back everything it wrote there and
/// its exit status (-1 when a signal ended it).
inline std::string run_on_terminal(const std::string& program,
                                   const std::vector<std::string>& arguments, int* status,
                                   const char* locale = kShiftJisLocale) {
  test_locale_available(locale);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("TERM", "xterm", 1);
    set_test_locale(locale);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0)  // EIO once the child has gone.
    text.append(buffer, n);
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}
