/*
 * Keeps one progress line on standard error, rewritten in place by advance() and taken away while
 * print() writes a report. drawn_ records whether the line is on screen, and clear() and draw()
 * pass each change on to set_status_line_shown. The count and name are kept up even when the line
 * is hidden.
 */
#include "laminor/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/code_page.h"
#include "common/status_line_guard.h"
#include "common/text.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kDefaultWidth = 80;

size_t terminal_width() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return kDefaultWidth;
}

std::string duration_text(double seconds) {
  // Rounds to the nearest second: 59.6 becomes 60 and shows as 1:00, while 3725 shows as 1:02:05.
  const long total = static_cast<long>(seconds + 0.5);
  if (total >= 3600)
    return format_string("%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  return format_string("%ld:%02ld", total / 60, total % 60);
}

}  // namespace

StatusLine::StatusLine(bool shown)
    : shown_(shown), start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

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
  fputs("\r\x1b[K", stderr);
  fflush(stderr);
  drawn_ = false;
  set_status_line_shown(false);
}

void StatusLine::print(const Report& report) {
  if (report.lines.empty())
    return;
  // clear() resets drawn_, so its state is saved first and only a line that was there comes back.
  const bool was_drawn = drawn_;
  clear();
  print_report(report);
  if (was_drawn)
    draw();
}

void StatusLine::print_line(const std::string& text) {
  Report report;
  report.note(Stream::err, text);
  print(report);
}

void StatusLine::advance(uint64_t total, const std::string& name) {
  ++done_;
  total_ = total;
  name_ = name;
  if (!shown_)
    return;
  const auto now = std::chrono::steady_clock::now();
  // A line not on screen and the final count are drawn at once; other updates wait out the
  // interval.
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
  // A rate of 0 shows as -:-- below, which also avoids dividing by it.
  const double rate = seconds > 0 ? done_ / seconds : 0;
  const uint64_t left = total_ > done_ ? total_ - done_ : 0;
  std::string text = format_string(
      "[%llu/%llu] %3.0f%% %.1f/s %s left %s", static_cast<unsigned long long>(done_),
      static_cast<unsigned long long>(total_), total_ > 0 ? 100.0 * done_ / total_ : 100.0, rate,
      rate > 0 ? duration_text(left / rate).c_str() : "-:--", name_.c_str());
  text.resize(character_boundary_before(text, terminal_width() - 1));
  // Erasing after the text removes the tail of a longer previous line.
  fprintf(stderr, "\r%s\x1b[K", text.c_str());
  fflush(stderr);
  drawn_ = true;
  set_status_line_shown(true);
}
