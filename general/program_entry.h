#pragma once

#include <optional>
#include <string>

/// Flushes standard output once a program has written its answer there (its help, its version,
/// a list): true, or false once "Could not write standard output (<error>)" is on standard
/// error, when the flush or an earlier write (whose errno is `failed_write`) failed.
bool standard_output_finished(int failed_write = 0);

/// What a program's command line asks for before any work is done.
enum class EntryAction { run, help, version, usage };

/// How a program answers a command line that asks for its help, its version, or that it cannot
/// read.
struct ProgramEntry {
  /// The program's name as --version prints it.
  const char* name;
  void (*print_help)(const char* program);
  void (*print_usage)(const char* program);
  /// The status of a help or a version written; of a usage error or a failed write.
  int done;
  int failed;
};

/// The status the program ends with when the command line asks for no run, after its answer:
/// the help, or the name and version, on standard output (a failed write there fails); the
/// usage and, for `bad_option`, "OPTION: PROBLEM" ("unknown option" without a problem) on
/// standard error. None for a run.
std::optional<int> answer_entry(const ProgramEntry& entry, const char* program, EntryAction action,
                                const std::string& bad_option, const std::string& problem);
