#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// Flushes standard output once a program has written its answer there (its help, its version,
/// a list): true, or false once "Could not write standard output (<error>)" is on standard
/// error, when the flush or an earlier write (whose errno is `failed_write`) failed.
bool standard_output_finished(int failed_write = 0);

/// What a program's command line asks for before any work is done.
enum class EntryAction { run, help, version, usage };

/// A command line as read_entry_line reads it: what it asks for, and its inputs.
struct EntryLine {
  EntryAction action = EntryAction::run;
  std::vector<std::string> inputs;
  /// A usage error's option (empty when inputs are missing) and what is wrong with it (empty
  /// for an unknown option).
  std::string bad_option;
  std::string problem;
};

/// Takes one of a program's own options, `arg` (argv[*i]); one whose value is the next argument
/// advances `*i`. False when `arg` is none of its options, or, with `problem` set, when its
/// value is missing or bad.
using EntryOption = std::function<bool(const std::string& arg, int argc, char** argv, int* i,
                                       std::string* problem)>;

/// Reads a command line as the programs do: options come anywhere before "--", and a lone "-"
/// is a file name, as is every argument after "--". The first of -h, --help, --version or an
/// option that `option` does not take decides at once; fewer than `least_inputs` inputs are a
/// usage error.
EntryLine read_entry_line(int argc, char** argv, size_t least_inputs, const EntryOption& option);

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
/// usage and, for a bad option, "OPTION: PROBLEM" ("unknown option" without a problem) on
/// standard error. None for a run.
std::optional<int> answer_entry(const ProgramEntry& entry, const char* program,
                                const EntryLine& line);
