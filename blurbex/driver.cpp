#include "blurbex/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blurbex/container.h"
#include "blurbex/description.h"
#include "common/code_page.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "general/program_entry.h"

namespace {

constexpr int kStatusWritten = 0;
constexpr int kStatusNoDescription = 1;
constexpr int kStatusFailed = -1;

constexpr char kBanner[] = "blurbex: copies the description text out of an .eri image container\n";

// What the command line asks for.
using Action = EntryAction;

struct CommandLine {
  Action action = Action::run;
  std::vector<std::string> inputs;
  std::string bad_option;  // usage: the unknown option, or empty when there is no input
  std::string problem;     // usage: what is wrong with bad_option, when it is known
  std::optional<CodePage> code_page;
};

constexpr char kCodePageOption[] = "--code-page";

// Reads "--code-page=PAGE" (or "--code-page PAGE", the value at argv[*i + 1]) into `line`;
// false when `arg` is not that option.
bool read_code_page_option(const std::string& arg, int argc, char** argv, int* i,
                           CommandLine* line) {
  std::string value;
  if (arg == kCodePageOption) {
    if (*i + 1 >= argc) {
      line->problem = "needs a value (cp932 or utf-8)";
      return true;
    }
    value = argv[++*i];
  } else if (arg.starts_with(std::string(kCodePageOption) + "=")) {
    value = arg.substr(sizeof kCodePageOption);
  } else {
    return false;
  }
  line->code_page = code_page_named(value);
  if (!line->code_page)
    line->problem = "the code page must be cp932 or utf-8";
  return true;
}

// Options come anywhere before "--"; the first of -h, --help, --version or an unknown option
// decides at once. A lone "-" is a file name.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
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
      line.action = Action::help;
      return line;
    }
    if (arg == "--version") {
      line.action = Action::version;
      return line;
    }
    if (read_code_page_option(arg, argc, argv, &i, &line) && line.problem.empty())
      continue;
    line.action = Action::usage;
    line.bad_option = arg;
    return line;
  }
  if (line.inputs.empty())
    line.action = Action::usage;
  return line;
}

// How one container ended: its status and the line that reports it (empty when silent).
struct Outcome {
  int status = kStatusWritten;
  std::string message;
};

// Writes the description file of a container whose scan found a description.
Outcome write_description(const std::string& input, const std::vector<unsigned char>& found) {
  const std::string text = description_text(found);
  const std::string output = description_file_name(input);
  OutputResult written = write_description_file(output, text);
  if (written.ok())
    return {};
  return {kStatusFailed, output_failure_line(output, written)};
}

Outcome export_description(const std::string& input) {
  // The input stays open until the description file is written.
  UniqueFd fd(open_path(input, O_RDONLY));
  if (!fd.valid())
    return {kStatusFailed,
            format_string("Could not open %s (%s)\n", input.c_str(), error_text(errno))};
  ScanResult scan = scan_container(fd.get());
  Outcome outcome;
  switch (scan.outcome) {
    case ScanOutcome::found:
      // The input stays open until the description file is written.
      outcome = write_description(input, scan.description);
      break;
    case ScanOutcome::no_description:
      outcome = {kStatusNoDescription, format_string("%s: no descript tag found\n", input.c_str())};
      break;
    case ScanOutcome::too_large:
      outcome = {kStatusFailed,
                 format_string("%s: description too large (%u bytes, limit %u)\n", input.c_str(),
                               scan.declared_length, kMaxDescriptionLength)};
      break;
  }
  return outcome;
}

void print_usage(const char* program) {
  fputs(kBanner, stderr);
  fprintf(stderr, "usage: %s <input.eri>\n", program);
}

void print_help(const char* program) {
  printf("usage: %s [options] <input.eri>...\n", program);
  printf(
      "Writes the description text that each image container carries beside it, as\n"
      "<stem>+description.txt. The containers are handled in order; the first fatal error\n"
      "stops the run.\n"
      "\n"
      "Options (anywhere before --):\n"
      "  -h, --help        print this help and exit\n"
      "  --version         print the version and exit\n"
      "  --code-page=PAGE  write the description in code page PAGE, cp932 or utf-8\n"
      "                    (default: cp932 in a Shift_JIS locale, utf-8 in any other)\n"
      "  --                end the options: every later argument is a file name\n"
      "A lone - is a file name. Any other argument starting with - is an option.\n"
      "\n"
      "Exit status: 0 when every description file was written, 1 when a container carries\n"
      "no description, 255 for a fatal error or a wrong command line.\n");
}

}  // namespace

int run_blurbex(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "blurbex";
  const CommandLine line = parse_command_line(argc, argv);
  const ProgramEntry entry{"blurbex", print_help, print_usage, kStatusWritten, kStatusFailed};
  if (const std::optional<int> status =
          answer_entry(entry, program, line.action, line.bad_option, line.problem))
    return *status;
  if (line.code_page)
    set_code_page(*line.code_page);
  int status = kStatusWritten;
  for (const std::string& input : line.inputs) {
    const Outcome outcome = export_description(input);
    // On a terminal a file name's control characters are shown, not obeyed.
    fputs(is_terminal(STDERR_FILENO) ? terminal_text(outcome.message, "\n").c_str()
                                     : outcome.message.c_str(),
          stderr);
    if (outcome.status == kStatusFailed)
      return kStatusFailed;
    if (outcome.status == kStatusNoDescription)
      status = kStatusNoDescription;
  }
  return status;
}
