#pragma once

#include <string>
#include <vector>

/// The two streams a message can belong on.
enum class Stream { out, err };

/// One line a step has to print: its stream and its text, line feed included.
struct ReportLine {
  Stream stream;
  std::string text;
  /// A hint for a person at a terminal: printed only when standard error is one.
  bool terminal_only = false;
};

/// What a step of the program has to say, held until the one place that prints: its lines in
/// order, and whether the last of them is a failure that ends the run (with status -1).
struct Report {
  std::vector<ReportLine> lines;
  bool failed = false;

  /// Adds a line that does not end the run (a warning).
  void note(Stream stream, std::string text);
  /// Adds a hint line on standard error, printed only when standard error is a terminal.
  void hint(std::string text);
  /// Adds the failure line: the run ends after it.
  void fail(Stream stream, std::string text);
  /// Adds every line of `other`, and its failure.
  void append(const Report& other);
};

/// Prints the lines of `report` in order on their streams (hints only when standard error is a
/// terminal); standard output is flushed after each of its lines, so that the two streams
/// interleave as the lines came. A line bound for a terminal goes through terminal_text (its
/// line feeds kept); elsewhere its bytes are written as they are.
void print_report(const Report& report);

/// Prints `report` and ends the process with exit status -1, through exit(), so that open
/// streams are flushed: the one place where the entry points that end the process on a failure
/// do so.
[[noreturn]] void end_with_report(const Report& report);

/// Prints `report`, and ends the process as end_with_report does when it ends in a failure.
void deliver_report(const Report& report);

/// Prints the printf-formatted failure line (ending in a line feed) to standard error and ends
/// the process with exit status -1, as deliver_report does.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
