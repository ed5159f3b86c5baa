#include "laminor/run/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/status_line_guard.h"
#include "common/terminal_text.h"
#include "laminor/run/progress_text.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kDefaultWidth = 80;

// Back to the start of the line, then erase to its end: the line is drawn after it, and any
// other output starts on the erased line.
constexpr char kEraseLine[] = "\r\x1b[K";

size_t terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return kDefaultWidth;
}

}  // namespace

StatusLine::StatusLine(bool shown, uint64_t total)
    : shown_(shown),
      total_(total),
      terminal_(is_terminal(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

StatusLine::~StatusLine() {
  clear();
}

bool StatusLine::smart_terminal() {
  const char* term = getenv("TERM");
  return isatty(STDERR_FILENO) && term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

void StatusLine::clear() {
  if (!drawn_)
    return;
  fputs(kEraseLine, stderr);
  fflush(stderr);
  drawn_ = false;
  set_status_line_shown(false);
}

void StatusLine::print(const Report& report) {
  if (report.lines.empty())
    return;
  const bool was_drawn = drawn_;
  clear();
  print_report(report);
  if (was_drawn)
    draw();
}

void StatusLine::advance(const std::string& name) {
  ++done_;
  // A name's control characters would act on the terminal: they are shown instead.
  name_ = terminal_ ? terminal_text(name) : name;
  if (!shown_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < kRedrawInterval && done_ < total_)
    return;
  last_draw_ = now;
  draw();
}

void StatusLine::draw() {
  if (!shown_)
    return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // The last column stays free, so that the cursor never wraps to a new line.
  const std::string text = progress_text(done_, total_, seconds, name_, terminal_width() - 1);
  fputs(kEraseLine, stderr);
  fputs(text.c_str(), stderr);
  fflush(stderr);
  drawn_ = true;
  set_status_line_shown(true);
}
