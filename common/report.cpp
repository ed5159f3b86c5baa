#include "common/report.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Report::note(Stream stream, std::string text) {
  lines.push_back({stream, std::move(text)});
}

void Report::hint(std::string text) {
  lines.push_back({Stream::err, std::move(text), true});
}

void Report::fail(Stream stream, std::string text) {
  lines.push_back({stream, std::move(text)});
  failed = true;
}

void Report::append(const Report& other) {
  lines.insert(lines.end(), other.lines.begin(), other.lines.end());
  failed = failed || other.failed;
}

void print_report(const Report& report) {
  const bool terminal = isatty(STDERR_FILENO) != 0;
  for (const ReportLine& line : report.lines) {
    if (line.terminal_only && !terminal)
      continue;
    FILE* stream = line.stream == Stream::out ? stdout : stderr;
    fwrite(line.text.data(), 1, line.text.size(), stream);
    if (line.stream == Stream::out)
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
