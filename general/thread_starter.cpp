#include "general/thread_starter.h"

#include <mutex>
#include <system_error>
#include <utility>

namespace {

std::thread standard_start(std::function<void()> body) {
  return std::thread(std::move(body));
}

std::mutex& starter_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The process's starter; guarded by starter_mutex().
ThreadStarter& process_starter() {
  static ThreadStarter starter = standard_start;
  return starter;
}

}  // namespace

ThreadStarter thread_starter() {
  const std::lock_guard<std::mutex> lock(starter_mutex());
  return process_starter();
}

ThreadStarter replace_thread_starter(ThreadStarter starter) {
  const std::lock_guard<std::mutex> lock(starter_mutex());
  return std::exchange(process_starter(), starter ? std::move(starter) : standard_start);
}

size_t StartedThreads::start(size_t count, const std::function<void()>& body,
                             const ThreadStarter& start) {
  const ThreadStarter starter = start ? start : thread_starter();
  threads_.reserve(threads_.size() + count);
  size_t started = 0;
  // A refused start leaves the job with the threads that did start; what they would have done
  // is done by the others, or by the calling thread.
  try {
    for (; started < count; ++started)
      threads_.push_back(starter(body));
  } catch (const std::system_error&) {
  }
  return started;
}

void StartedThreads::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable())
      thread.join();
  }
  threads_.clear();
}

size_t run_shared(size_t helpers, const std::function<void()>& work) {
  StartedThreads threads;
  const size_t started = threads.start(helpers, work);
  work();
  threads.join();
  return started;
}
