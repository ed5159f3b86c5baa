#include "common/status_line_guard.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_shown{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from signal handlers");

// Back to the start of the line, and erase to its end.
constexpr char kErase[] = "\r\x1b[K";

}  // namespace

void set_status_line_shown(bool shown) {
  g_shown.store(shown);
}

void erase_status_line_if_shown() {
  if (!g_shown.exchange(false))
    return;
  ssize_t ignored = write(STDERR_FILENO, kErase, sizeof kErase - 1);
  (void)ignored;
}
