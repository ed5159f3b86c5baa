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
struct CommandLine : EntryLine {
  std::optional<CodePage> code_page;
};

constexpr char kCodePageOption[] = "--code-page";

// Reads "--code-page=PAGE" (or "--code-page PAGE", the value at argv[*i + 1]) into `line`
// (an EntryOption): false when `arg` is not that option, or with `problem` set when its value
// is missing or bad.
bool read_code_page_option(const std::string& arg, int argc, char** argv, int* i,
                           std::string* problem, CommandLine* line) {
  std::string value;
  if (arg == kCodePageOption) {
    if (*i + 1 >= argc) {
      *problem = "needs a value (cp932 or utf-8)";
      return false;
    }
    value = argv[++*i];
  } else if (arg.starts_with(std::string(kCodePageOption) + "=")) {
    value = arg.substr(sizeof kCodePageOption);
  } else {
    return false;
  }
  line->code_page = code_page_named(value);
  if (!line->code_page)
    *problem = "the code page must be cp932 or utf-8";
  return line->code_page.has_value();
}

// At least one container; --code-page is the only option of its own.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  static_cast<EntryLine&>(line) = read_entry_line(
      argc, argv, 1,
      [&line](const std::string& arg, int count, char** args, int* i, std::string* problem) {
        return read_code_page_option(arg, count, args, i, problem, &line);
      });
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
  if (const std::optional<int> status = answer_entry(entry, program, line))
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
