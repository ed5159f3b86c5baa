#pragma once

// Makes the process's thread starter refuse threads past a count, as a limit on processes does.

#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "general/thread_starter.h"

/// While it lives, the process's starter starts `allowed` threads and refuses every one after
/// with std::system_error (EAGAIN), as std::thread does under `ulimit -u`.
class ThreadLimit {
 public:
  explicit ThreadLimit(int allowed)
      : left_(allowed), previous_(replace_thread_starter([this](std::function<void()> body) {
          if (left_.fetch_sub(1) <= 0)
            throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
          ++started_;
          return std::thread(std::move(body));
        })) {}
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;
  ~ThreadLimit() { replace_thread_starter(std::move(previous_)); }

  /// How many threads it started.
  int started() const { return started_.load(); }

 private:
  std::atomic<int> left_;
  std::atomic<int> started_{0};
  ThreadStarter previous_;
};
