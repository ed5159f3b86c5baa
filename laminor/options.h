#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What laminor's command line asks for.
struct RunOptions {
  /// The two documents: the definition, then the layer list.
  std::vector<std::string> documents;
  /// Worker threads; 0 means one per CPU the process may run on.
  unsigned jobs = 0;
  /// The layer cache's budget in MiB; 0 means the default.
  uint64_t cache_mib = 0;
};

/// The outcome of reading the command line.
struct ParsedCommandLine {
  RunOptions options;
  /// Empty when the command line is usable; otherwise what is wrong with it, as one line
  /// naming the bad option (empty line text for a wrong number of documents).
  bool usable = true;
  std::string problem;
};

/// Reads laminor's arguments (without the program name): options may stand before, between or
/// after the two documents; "--" ends the options; every other argument that starts with "-"
/// is an option.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);
