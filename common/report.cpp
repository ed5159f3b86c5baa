#include "common/report.h"

#include <cstdio>

void Report::note(Stream stream, std::string text) {
  lines.push_back({stream, std::move(text)});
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
  for (const ReportLine& line : report.lines) {
    FILE* stream = line.stream == Stream::out ? stdout : stderr;
    fwrite(line.text.data(), 1, line.text.size(), stream);
    if (line.stream == Stream::out)
      fflush(stdout);
  }
}
