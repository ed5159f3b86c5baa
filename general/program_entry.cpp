/*
 * Reads a program's command line and answers the requests that need no work. read_entry_line
 * yields an action, which answer_entry turns into printed text and an exit status, or into none
 * when the program should run. Help and version count as done only once standard output has been
 * flushed without error.
 */
#include "general/program_entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/version.h"

bool standard_output_finished(int failed_write) {
  // Cleared so that an error left by an earlier call is not reported as the flush's.
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout) && failed_write == 0)
    return true;
  // EIO stands in when the stream's error flag was set earlier and the flush itself leaves errno
  // at 0.
  const int error = failed_write != 0 ? failed_write : errno != 0 ? errno : EIO;
  fprintf(stderr, "Could not write standard output (%s)\n", strerror(error));
  return false;
}

EntryLine read_entry_line(int argc, char** argv, size_t least_inputs, const EntryOption& option) {
  EntryLine line;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      line.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      line.action = EntryAction::help;
      return line;
    }
    if (arg == "--version") {
      line.action = EntryAction::version;
      return line;
    }
    // The callback may move i onto a value it consumes, so the loop's increment then lands on the
    // next unread argument.
    if (option(arg, argc, argv, &i, &line.problem))
      continue;
    line.action = EntryAction::usage;
    line.bad_option = arg;
    return line;
  }
  if (line.inputs.size() < least_inputs)
    line.action = EntryAction::usage;
  return line;
}

std::optional<int> answer_entry(const ProgramEntry& entry, const char* program,
                                const EntryLine& line) {
  switch (line.action) {
    case EntryAction::help:
      entry.print_help(program);
      break;
    case EntryAction::version:
      printf("%s %s\n", entry.name, kLaminorVersion);
      break;
    case EntryAction::usage:
      entry.print_usage(program);
      if (!line.bad_option.empty())
        fprintf(stderr, "%s: %s\n", line.bad_option.c_str(),
                line.problem.empty() ? "unknown option" : line.problem.c_str());
      return entry.failed;
    case EntryAction::run:
      return std::nullopt;
  }
  return standard_output_finished() ? entry.done : entry.failed;
}
