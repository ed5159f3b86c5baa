#pragma once

// Runs one of the programs as a child process and collects what a caller sees of it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

/// What a finished process left: its status and both output streams.
struct ProcessResult {
  int status = -1;  ///< Exit status, or 1000 + the signal that ended the process.
  std::string out, err;
};

/// Runs `program` with `arguments` in the working directory, in the locale `locale` (LC_ALL),
/// with standard input closed, and waits for it.
inline ProcessResult run_process(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const char* locale = "C") {
  auto read_all = [](FILE* file) {
    std::string text;
    rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
      text.append(buffer, n);
    fclose(file);
    return text;
  };
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    close(0);
    setenv("LC_ALL", locale, 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProcessResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  result.out = read_all(out);
  result.err = read_all(err);
  return result;
}
