#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/code_page.h"
#include "common/temp_folder.h"
#include "xml/xml_document.h"

// What the XML tests share: a scratch folder and loading a document in a child process, where a
// failed load may end the process.

// A fresh directory for one test, removed with its files afterwards.
class TempDir {
 public:
  const std::string& path() const { return folder_.path(); }

  // Writes `bytes` to the file `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string file = path() + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  TempFolder folder_;
};

struct ChildOutcome {
  int status;          // exit status, or -1 when the child did not exit normally
  std::string errors;  // everything the child wrote to standard error
};

// Runs `body` in a child process and collects its exit status and standard error. A body that
// returns exits with 0; an exception that leaves it is never caught.
inline ChildOutcome run_in_child(const std::function<void()>& body) {
  char pattern[] = "/tmp/xml_test_stderr_XXXXXX";
  int fd = mkstemp(pattern);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    alarm(20);  // A child that blocks ends by the signal, and the test fails instead of hanging.
    [&]() noexcept { body(); }();
    exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream stream(pattern, std::ios::binary);
  std::string errors((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(pattern);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors};
}

// Loads `path` in a child process in the code page `page`.
inline ChildOutcome load_in_child(const std::string& path, CodePage page) {
  return run_in_child([&] {
    set_code_page(page);
    XmlDocument document(path);
  });
}
