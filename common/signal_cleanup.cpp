#include "common/signal_cleanup.h"

#include "common/status_line_guard.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Named temporary files exist only while an output is written on a file system without
// nameless files, or for the moment between linking a nameless one and renaming it: one per
// prepared output at most.
constexpr int kSlots = 256;
// Room for any path the kernel takes (4096 bytes with its terminator) and a hidden name next to
// it.
constexpr size_t kNameCapacity = 4096 + 64;

// A slot's life: free, claimed by a thread that fills in or clears its name, live (the handler
// may take it), taken by the handler while it removes the file, removed.
enum SlotState : int { kFree, kClaimed, kLive, kTaken, kRemoved };

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

std::atomic<int> g_states[kSlots];
char g_names[kSlots][kNameCapacity];

// Set once a handler has begun removing the files: no temporary file is created after it.
std::atomic<bool> g_cleaning{false};
// Threads between begin_temporary_creation and end_temporary_creation: each may be making the
// entry of a recorded name, which the handler waits for before it removes the names.
std::atomic<int> g_creating{0};
// How long a handler waits for creations under way, in steps of a millisecond.
constexpr int kCreationWaitSteps = 2000;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void on_cleanup_signal(int signal_number) {
  erase_status_line_if_shown();
  int saved_errno = errno;
  // Other threads go on running while the handler works: none starts making a temporary file
  // from here on, and those making one now are waited for, so that every file whose name is
  // recorded exists (or never will) when the names are removed.
  g_cleaning.store(true);
  const timespec step = {0, 1000000};
  for (int i = 0; i < kCreationWaitSteps && g_creating.load() > 0; ++i)
    nanosleep(&step, nullptr);
  remove_temporary_files();
  // The signal stays blocked until the handler returns; then its default action ends the
  // process, so its parent sees it ended by that signal.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  errno = saved_errno;
}

void install_signal_cleanup() {
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = on_cleanup_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCleanupSignals)
    sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kCleanupSignals) {
    struct sigaction previous;
    // A signal ignored by the parent (nohup, a background job) stays ignored.
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL)
      continue;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

[[maybe_unused]] static const bool g_signal_cleanup_installed = (install_signal_cleanup(), true);

int register_temporary_file(const std::string& path) {
  if (path.size() >= kNameCapacity) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    int expected = kFree;
    if (!g_states[slot].compare_exchange_strong(expected, kClaimed, std::memory_order_acquire))
      continue;
    memcpy(g_names[slot], path.c_str(), path.size() + 1);
    g_states[slot].store(kLive, std::memory_order_release);
    return slot;
  }
  errno = EMFILE;
  return -1;
}

int free_temporary_file_slots() {
  int free = 0;
  for (const std::atomic<int>& state : g_states)
    free += state.load(std::memory_order_relaxed) == kFree;
  return free;
}

void unregister_temporary_file(int slot) {
  if (slot < 0 || slot >= kSlots)
    return;
  int expected = kLive;
  if (g_states[slot].compare_exchange_strong(expected, kFree, std::memory_order_acq_rel))
    return;
  // The handler took it: once it is done the slot is free again. While it still works on the
  // name the slot stays taken; the process is about to end anyway.
  expected = kRemoved;
  g_states[slot].compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
}

bool begin_temporary_creation(sigset_t* saved) {
  // The handler never runs on a thread while it makes a file, so it never waits for itself.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : kCleanupSignals)
    sigaddset(&blocked, signal_number);
  pthread_sigmask(SIG_BLOCK, &blocked, saved);
  g_creating.fetch_add(1);
  if (!g_cleaning.load())
    return true;
  end_temporary_creation(saved);
  return false;
}

void end_temporary_creation(const sigset_t* saved) {
  g_creating.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

void remove_temporary_files() {
  for (int slot = 0; slot < kSlots; ++slot) {
    int expected = kLive;
    if (!g_states[slot].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel))
      continue;
    unlink(g_names[slot]);
    g_states[slot].store(kRemoved, std::memory_order_release);
  }
}
