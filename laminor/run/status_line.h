#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/report.h"

/// The progress line of a run, on standard error: progress_text, rewritten in place and cut to
/// the terminal's width. Reports are printed above it, never into it. Used from one thread.
class StatusLine {
 public:
  /// A line that shows only when `shown` (a smart terminal, or asked for), counting up to
  /// `total` combinations.
  StatusLine(bool shown, uint64_t total);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  /// True when standard error is a terminal that can rewrite a line: a tty whose TERM is set
  /// and not "dumb".
  static bool smart_terminal();

  /// Prints `report` above the line.
  void print(const Report& report);
  /// Notes one more finished combination, named `name` (shown through terminal_text on a
  /// terminal); redraws at most a few times a second.
  void advance(const std::string& name);
  /// Erases the line (it is drawn again on the next advance).
  void clear();

 private:
  void draw();

  const bool shown_;
  const uint64_t total_;
  const bool terminal_;  // standard error is a terminal
  bool drawn_ = false;
  uint64_t done_ = 0;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};
