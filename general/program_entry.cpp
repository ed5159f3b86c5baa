#include "general/program_entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/version.h"

bool standard_output_finished(int failed_write) {
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout) && failed_write == 0)
    return true;
  const int error = failed_write != 0 ? failed_write : errno != 0 ? errno : EIO;
  fprintf(stderr, "Could not write standard output (%s)\n", strerror(error));
  return false;
}

std::optional<int> answer_entry(const ProgramEntry& entry, const char* program, EntryAction action,
                                const std::string& bad_option, const std::string& problem) {
  switch (action) {
    case EntryAction::help:
      entry.print_help(program);
      break;
    case EntryAction::version:
      printf("%s %s\n", entry.name, kLaminorVersion);
      break;
    case EntryAction::usage:
      entry.print_usage(program);
      if (!bad_option.empty())
        fprintf(stderr, "%s: %s\n", bad_option.c_str(),
                problem.empty() ? "unknown option" : problem.c_str());
      return entry.failed;
    case EntryAction::run:
      return std::nullopt;
  }
  return standard_output_finished() ? entry.done : entry.failed;
}
