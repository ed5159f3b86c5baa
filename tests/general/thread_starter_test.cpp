// The thread starter: as many threads as the system starts, and the work they would have done
// done by the others or by the calling thread.

#include "general/thread_starter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/thread_limit.h"

namespace {

// Every item is done exactly once whatever number of helpers the system starts, and the count
// of helpers started is the smaller of those asked for and those allowed.
TEST(ThreadStarterTest, SharedWorkIsDoneWhateverNumberOfThreadsStart) {
  struct Case {
    size_t helpers;
    int allowed;
    size_t started;
  };
  for (const Case& c : {Case{7, 100, 7}, Case{7, 3, 3}, Case{7, 0, 0}, Case{0, 5, 0}}) {
    SCOPED_TRACE(testing::Message() << c.helpers << " helpers, " << c.allowed << " allowed");
    const ThreadLimit limit(c.allowed);
    constexpr size_t kItems = 200;
    std::vector<std::atomic<int>> done(kItems);
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const size_t started = run_shared(c.helpers, [&] {
      for (size_t i = next++; i < kItems; i = next++) {
        ++done[i];
        const std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
    });
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(limit.started(), static_cast<int>(c.started));
    for (size_t i = 0; i < kItems; ++i)
      EXPECT_EQ(done[i].load(), 1) << i;
    EXPECT_LE(threads.size(), c.started + 1);
  }
}

// Threads started for a job stop at the first refusal and are joined; a starter given to
// start is used in place of the process's.
TEST(ThreadStarterTest, StartedThreadsStopAtTheFirstRefusal) {
  const ThreadLimit limit(2);
  std::atomic<int> ran{0};
  StartedThreads threads;
  EXPECT_EQ(threads.start(5, [&] { ++ran; }), 2u);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.start(5, [&] { ++ran; }), 0u);
  threads.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(threads.size(), 0u);
  int asked = 0;
  const ThreadStarter own = [&asked](std::function<void()> body) {
    ++asked;
    return std::thread(std::move(body));
  };
  EXPECT_EQ(threads.start(
                3, [&] { ++ran; }, own),
            3u);
  threads.join();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
