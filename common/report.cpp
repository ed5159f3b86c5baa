/*
 * Collects messages in a Report and prints them in one place. Steps add lines through note, hint
 * and fail, append merges the report of another step, and deliver_report prints the result and
 * ends the process if a failure was recorded. fatal takes the same route for a single formatted
 * message.
 */
#include "common/report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/terminal_text.h"

void Report::note(Stream stream, std::string text) {
  lines.push_back({stream, std::move(text)});
}

void Report::hint(std::string text) {
  lines.push_back({Stream::err, std::move(text), true});
}

// Returns to the caller as note does; the process ends only once the report is handed to
// deliver_report or end_with_report.
void Report::fail(Stream stream, std::string text) {
  lines.push_back({stream, std::move(text)});
  failed = true;
}

void Report::append(const Report& other) {
  lines.insert(lines.end(), other.lines.begin(), other.lines.end());
  failed = failed || other.failed;
}

void print_report(const Report& report) {
  const bool out_terminal = is_terminal(STDOUT_FILENO);
  const bool terminal = is_terminal(STDERR_FILENO);
  for (const ReportLine& line : report.lines) {
    if (line.terminal_only && !terminal)
      continue;
    const bool out = line.stream == Stream::out;
    FILE* stream = out ? stdout : stderr;
    // On a terminal a name's control characters are shown, not obeyed; the line feeds that end
    // the message's lines stay.
    const std::string shown =
        (out ? out_terminal : terminal) ? terminal_text(line.text, "\n") : line.text;
    fwrite(shown.data(), 1, shown.size(), stream);
    if (out)
      fflush(stdout);
  }
}

void end_with_report(const Report& report) {
  print_report(report);
  exit(-1);
}

void deliver_report(const Report& report) {
  if (report.failed)
    end_with_report(report);
  print_report(report);
}

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1];
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures: vsnprintf returns the full length however small the buffer is.
  // It uses up its va_list, hence the copy here and args for the second pass.
  const int length = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  Report report;
  report.fail(Stream::err, std::move(line));
  end_with_report(report);
}
