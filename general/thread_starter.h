#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

/// Starts a thread running `body`, as std::thread does: throws std::system_error when the
/// system refuses another thread (a limit on processes, say).
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

/// The process's starter: std::thread, unless a test replaced it.
ThreadStarter thread_starter();

/// Makes `starter` the process's starter (std::thread again when empty) and returns the one it
/// replaces. For tests, before the threads it is meant for start.
ThreadStarter replace_thread_starter(ThreadStarter starter);

/// Threads started for one job, as many as the system allows; joined when destroyed.
class StartedThreads {
 public:
  StartedThreads() = default;
  StartedThreads(const StartedThreads&) = delete;
  StartedThreads& operator=(const StartedThreads&) = delete;
  ~StartedThreads() { join(); }

  /// Starts up to `count` more threads running `body`, through `start` (the process's starter
  /// when empty), stopping at the first that the system refuses; how many started.
  size_t start(size_t count, const std::function<void()>& body, const ThreadStarter& start = {});

  /// Waits for every thread started to end.
  void join();

  /// How many threads run (or ran and are not yet joined).
  size_t size() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
};

/// Runs `work` on the calling thread and on up to `helpers` more threads, as many as start,
/// and returns once every one has returned; how many helpers started. `work` takes its items
/// from a source they share until none is left, so everything is done with any number of
/// helpers, none included; it must not throw.
size_t run_shared(size_t helpers, const std::function<void()>& work);
