/*
 * Turns painting files named on the command line into a folder of layer PNGs, description files
 * and two XML documents. run_import parses the options and answers help or usage requests, then
 * import_paintings runs a chain of steps in which the first failure stops the rest: read, plan,
 * trial-make every layer, prepare the folder, write. Nothing on disk is touched before the folder
 * step, so the steps must keep that order. The steps hand on a vector of paintings and a vector of
 * inputs that points into it, plus one error line that is printed when the chain stops.
 */
#include "import/driver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/png_writer.h"
#include "common/code_page.h"
#include "common/file_io.h"
#include "common/output_file.h"
#include "common/paths.h"
#include "common/terminal_text.h"
#include "common/text.h"
#include "general/program_entry.h"
#include "import/layer_pixels.h"
#include "import/ora_stack.h"
#include "import/painting.h"
#include "import/set_plan.h"

namespace {

// The system keeps the low eight bits of an exit status, so -1 reaches the shell as 255, the value
// that print_help names.
constexpr int kStatusExact = 0;
constexpr int kStatusWarned = 1;
constexpr int kStatusFailed = -1;

constexpr char kDefinitionName[] = "bs_define.xml";
constexpr char kLayerListName[] = "bs_layer_files.xml";

constexpr char kBanner[] =
    "laminor-import: reads layered OpenRaster and Photoshop paintings into a new set for "
    "laminor\n";

enum class OriginKind { top_left, bottom_centre, centre, point };

// x and y carry meaning for OriginKind::point alone; the other kinds leave them 0 and origin_point
// works the place out from the canvas size.
struct Origin {
  OriginKind kind = OriginKind::top_left;
  int64_t x = 0;
  int64_t y = 0;
};

// Adds this program's own options to the shared entry fields. An unset id means that the
// painting's file name must supply it, and an unset code page leaves the one selected earlier in
// force.
struct CommandLine : EntryLine {
  std::optional<CodePage> code_page;
  Origin origin;
  std::array<std::optional<std::string>, 3> ids;  // --character, --size, --pose (narrow)
};

// Tries the fixed words first, then X,Y. On false *origin keeps its old value. "12,-5" gives the
// point 12, -5; "12,", "+3,4" and "3, 4" all fail, since std::from_chars takes no empty number,
// plus sign or leading space.
bool read_origin(const std::string& value, Origin* origin) {
  if (value == "top-left") {
    *origin = {OriginKind::top_left};
    return true;
  }
  if (value == "bottom-centre" || value == "bottom-center") {
    *origin = {OriginKind::bottom_centre};
    return true;
  }
  if (value == "centre" || value == "center") {
    *origin = {OriginKind::centre};
    return true;
  }
  const size_t comma = value.find(',');
  if (comma == std::string::npos)
    return false;
  int64_t x = 0;
  int64_t y = 0;
  const char* end = value.data() + value.size();
  const auto [x_end, x_result] = std::from_chars(value.data(), value.data() + comma, x);
  const auto [y_end, y_result] = std::from_chars(value.data() + comma + 1, end, y);
  // Comparing the end pointers rejects trailing characters: in "1a,2" the first number stops at
  // the "a", short of the comma. The range is -1073741824 to 1073741824, both ends included; a
  // number too large for 64 bits already fails through its error code.
  if (x_result != std::errc() || x_end != value.data() + comma || y_result != std::errc() ||
      y_end != end || x < -(int64_t{1} << 30) || x > (int64_t{1} << 30) ||
      y < -(int64_t{1} << 30) || y > (int64_t{1} << 30))
    return false;
  *origin = {OriginKind::point, x, y};
  return true;
}

// The options that take a value: "--name=VALUE" or "--name VALUE".
struct ValueOption {
  const char* name;
  const char* problem;  // what a bad or missing value is told
  // Puts the value into the line and tells whether it is acceptable. It may write even when it
  // returns false, as --size does with an empty value, so a line must not be used after a refusal.
  bool (*store)(const std::string& value, CommandLine* line);
};

// The three name options fill ids in the order character, size, pose. read_inputs copies them by
// index, so that order must match the one in PaintingInput::ids.
const ValueOption kValueOptions[] = {
    {"--code-page", "the code page must be cp932 or utf-8",
     [](const std::string& value, CommandLine* line) {
       line->code_page = code_page_named(value);
       return line->code_page.has_value();
     }},
    {"--origin", "the origin must be top-left, bottom-centre, centre or X,Y",
     [](const std::string& value, CommandLine* line) { return read_origin(value, &line->origin); }},
    {"--character", "needs a name",
     [](const std::string& value, CommandLine* line) {
       line->ids[0] = value;
       return !value.empty();
     }},
    {"--size", "needs a name",
     [](const std::string& value, CommandLine* line) {
       line->ids[1] = value;
       return !value.empty();
     }},
    {"--pose", "needs a name",
     [](const std::string& value, CommandLine* line) {
       line->ids[2] = value;
       return !value.empty();
     }},
};

// Takes one of kValueOptions, "--name=VALUE" or "--name VALUE" (an EntryOption).
bool read_value_option(const std::string& arg, int argc, char** argv, int* i, std::string* problem,
                       CommandLine* line) {
  for (const ValueOption& option : kValueOptions) {
    const std::string name = option.name;
    std::optional<std::string> value;
    if (arg == name) {
      // Advancing *i uses up the following argument, whatever it looks like: "--size --pose" makes
      // "--pose" the size. When the option is the last argument, value stays unset and the problem
      // becomes "needs a value".
      if (*i + 1 < argc)
        value = argv[++*i];
    } else if (arg.starts_with(name + "=")) {
      // "--size=" yields a value that is present but empty, so store refuses it and the option's
      // own problem text is reported instead of "needs a value".
      value = arg.substr(name.size() + 1);
    } else {
      continue;
    }
    if (value && option.store(*value, line))
      return true;
    *problem = value ? option.problem : "needs a value";
    return false;
  }
  // *problem is left untouched here, which sets an unknown option apart from a known one with a
  // bad value.
  return false;
}

// At least one painting and the set folder.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  // The cast assigns just the EntryLine part of the result. The callback has meanwhile stored
  // options in the derived members of the same object, and assigning a whole CommandLine would
  // wipe them out. The 2 is the smallest number of file arguments.
  static_cast<EntryLine&>(line) = read_entry_line(
      argc, argv, 2,
      [&line](const std::string& arg, int count, char** args, int* i, std::string* problem) {
        return read_value_option(arg, count, args, i, problem, &line);
      });
  return line;
}

// Goes to stderr because it accompanies an error, while print_help answers a request and goes to
// stdout.
void print_usage(const char* program) {
  fputs(kBanner, stderr);
  fprintf(stderr, "usage: %s [options] <painting.ora|.psd>... <set folder>\n", program);
}

void print_help(const char* program) {
  printf("usage: %s [options] <painting.ora|.psd>... <set folder>\n", program);
  printf(
      "Reads each OpenRaster or Photoshop painting (a file named <character>+<size>+<pose>\n"
      "with .ora or .psd; a .psd is RGB at 8 bits per channel) into the new set folder:\n"
      "every layer as a PNG under layers/<character>/<size>/<pose>/, cut to\n"
      "its visible pixels, with its description file, and the documents bs_define.xml and\n"
      "bs_layer_files.xml. Then laminor, run in the folder on the two documents, writes\n"
      "every combination. In the layer panel, a group named outfit or hairstyle (or\n"
      "character, size, pose, or the class words) holds one child per instance, any other\n"
      "group holds the parts to choose from (a group in it is one part), and a layer\n"
      "elsewhere is drawn in every picture below it. The folder must be new or empty.\n"
      "\n"
      "Options (anywhere before --):\n"
      "  -h, --help          print this help and exit\n"
      "  --version           print the version and exit\n"
      "  --origin=ORIGIN     the point of the canvas that every hot-spot is taken from:\n"
      "                      top-left (default), bottom-centre, centre, or X,Y in pixels\n"
      "  --character=NAME    the character of every painting, whatever its file name says\n"
      "  --size=NAME         the size likewise\n"
      "  --pose=NAME         the pose likewise\n"
      "  --code-page=PAGE    write the file names in code page PAGE, cp932 or utf-8\n"
      "                      (default: cp932 in a Shift_JIS locale, utf-8 in any other)\n"
      "  --                  end the options: every later argument is a file name\n"
      "A lone - is a file name. Any other argument starting with - is an option.\n"
      "\n"
      "Exit status: 0 when the set holds every painting as painted, 1 when it was written\n"
      "with a warning (a blend mode, clipping, a layer past the canvas, an empty group, or a\n"
      "text, smart object or adjustment layer of a .psd, that it keeps otherwise or leaves\n"
      "out), 255 for a fatal error or a wrong command line; then nothing is written.\n");
}

// Adds the line end itself, so callers pass text without one. Text is filtered by terminal_text
// when stderr is a terminal; a file or pipe gets the bytes unchanged. Both temporary strings live
// until fputs returns, which keeps the c_str pointers valid.
void print_line(const std::string& line) {
  const std::string text = line + "\n";
  fputs(is_terminal(STDERR_FILENO) ? terminal_text(text, "\n").c_str() : text.c_str(), stderr);
}

// Gives the origin in canvas pixels counted from the top-left corner. Halves are cut to whole
// pixels, so a canvas 101 wide has its centre at 50. The bottom is y = height, the edge just below
// the last row. A point given as X,Y is returned as it is, even when it lies off the canvas.
std::pair<int64_t, int64_t> origin_point(const Origin& origin, const OraStack& stack) {
  switch (origin.kind) {
    case OriginKind::top_left:
      return {0, 0};
    case OriginKind::bottom_centre:
      return {stack.width / 2, stack.height};
    case OriginKind::centre:
      return {stack.width / 2, stack.height / 2};
    case OriginKind::point:
      break;
  }
  return {origin.x, origin.y};
}

// The folder the set goes into: new (made here) or empty. False with the line in `error`.
bool prepare_folder(const std::string& folder, std::string* error) {
  struct stat info;
  // stat follows symbolic links, so a link to an empty folder is accepted. A missing path is the
  // one error that leads to creating the folder; any other, such as a denied parent, is reported.
  if (stat(kernel_path(folder).c_str(), &info) != 0) {
    if (errno != ENOENT) {
      *error = format_string("Could not open %s (%s)", folder.c_str(), error_text(errno));
      return false;
    }
    // The slash at the end makes the folder itself one of the directories to create; write_layer
    // passes a file path instead, where just the parents are wanted. The second stat decides
    // whether the creation worked.
    make_directories(folder + "/");
    if (stat(kernel_path(folder).c_str(), &info) != 0) {
      *error = format_string("Could not create %s (%s)", folder.c_str(), error_text(errno));
      return false;
    }
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = format_string("%s: not a folder", folder.c_str());
    return false;
  }
  DIR* dir = opendir(kernel_path(folder).c_str());
  if (dir == nullptr) {
    *error = format_string("Could not open %s (%s)", folder.c_str(), error_text(errno));
    return false;
  }
  bool empty = true;
  // Every folder lists "." and "..", so these do not count. Hidden files do, and make the folder
  // not empty.
  while (const dirent* item = readdir(dir))
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
      empty = false;
  closedir(dir);
  if (!empty) {
    *error =
        format_string("%s: the folder is not empty; give a new folder for the set", folder.c_str());
    return false;
  }
  return true;
}

// Writes the whole text as one chunk that points into `text` without copying it. Line ends are
// stripped from the failure message because print_line adds its own.
bool write_text(const std::string& path, const std::string& text, const std::string& folder,
                std::string* error) {
  const OutputChunk chunk{text.data(), text.size()};
  const OutputResult result = write_file_atomically(path, {&chunk, 1}, kNewFileMode, folder);
  if (result.ok())
    return true;
  *error = output_failure_line(path, result, folder);
  while (!error->empty() && error->back() == '\n')
    error->pop_back();
  return false;
}

// Writes one layer's PNG and then the description file beside it. `made` must already be cut to
// its final size, since both the picture and the hot-spot are taken from its position.
bool write_layer(const std::string& folder, const PlannedLayer& layer, const LayerOutcome& made,
                 std::pair<int64_t, int64_t> origin, const std::string& panel_path,
                 std::string* error) {
  const std::string path = folder + "/" + layer.file;
  make_directories(path);
  const Raster raster = layer_raster(made.pixels);
  PreparedOutput prepared;
  Report report;
  const OutputTarget target{path, folder, 0};
  // The PNG is prepared first and takes its place in the commit below, so a failure here stops
  // before the commit. The last report line becomes the error, or the bare path when nothing was
  // reported.
  if (!prepare_png(raster, target, &prepared, &report)) {
    *error = report.lines.empty() ? path : report.lines.back().text;
    while (!error->empty() && error->back() == '\n')
      error->pop_back();
    return false;
  }
  const OutputResult committed = commit_output_file(&prepared);
  if (!committed.ok()) {
    *error = output_failure_line(path, committed, folder);
    while (!error->empty() && error->back() == '\n')
      error->pop_back();
    return false;
  }
  // The hot-spot is the origin measured from the layer's own top-left pixel: origin 100,200 and a
  // layer at 30,50 give 70,150. It turns negative when the layer starts right of or below the
  // origin. Panel path characters without a counterpart in the narrow encoding are replaced by
  // "?".
  const std::string description =
      format_string("%s\n#hot-spot\n%lld,%lld\n", utf8_to_narrow(panel_path, '?').c_str(),
                    static_cast<long long>(origin.first - made.pixels.x),
                    static_cast<long long>(origin.second - made.pixels.y));
  return write_text(description_file_name(path), description, folder, error);
}

// Reads every painting named on the command line, with the ids its file name and the options
// give.
bool read_inputs(const CommandLine& line, const std::vector<std::string>& paths,
                 std::vector<Painting>* paintings, std::vector<PaintingInput>* inputs,
                 std::string* error) {
  // Both vectors must already have one element per path, as they are filled by index and never
  // grown here.
  for (size_t i = 0; i < paths.size(); ++i) {
    PaintingInput& input = (*inputs)[i];
    // The file name is read only for what the options leave to it.
    const bool named = line.ids[0] && line.ids[1] && line.ids[2];
    // With all three ids given as options, the file name is not parsed and may have any form. With
    // one or two given, it must still parse, and the options then replace their parts of the
    // result.
    if (!read_painting(paths[i], &(*paintings)[i], error) ||
        (!named && !ids_from_file_name(paths[i], &input.ids, error)))
      return false;
    for (int level = 0; level < 3; ++level)
      if (line.ids[level])
        input.ids[level] = narrow_to_utf8(*line.ids[level], '?');
    input.path = paths[i];
    // Points into `paintings`, so that vector must be neither resized nor destroyed while `inputs`
    // is in use.
    input.stack = &(*paintings)[i].stack;
  }
  return true;
}

// Makes every layer once, before anything is written, so that a fault writes nothing; adds
// what making them found to `warnings`.
bool check_layers(const std::vector<std::string>& paths, const std::vector<Painting>& paintings,
                  const SetPlan& plan, std::vector<std::string>* warnings, std::string* error) {
  // Each layer's pixels are dropped at the end of its turn and made again in write_set. That
  // doubles the work, but this loop keeps the pixels of just one finished layer at a time.
  for (const PlannedLayer& layer : plan.layers) {
    LayerOutcome made;
    if (!make_layer(paths, paintings, layer, &made, error))
      return false;
    const std::string where = layer_where(paths[layer.painting], *layer.entry);
    if (made.outside)
      warnings->push_back(where + ": warning: it reaches past the canvas, where it is cut off");
    if (made.empty)
      warnings->push_back(where + ": warning: no visible pixel; kept as one transparent pixel");
  }
  return true;
}

// Writes the layers, their description files and both documents into `folder`.
bool write_set(const CommandLine& line, const std::string& folder,
               const std::vector<std::string>& paths, const std::vector<Painting>& paintings,
               const std::vector<PaintingInput>& inputs, const SetPlan& plan, std::string* error) {
  // The two documents follow the layers they describe, so a failure among the layers leaves
  // neither document behind. The layer list is written only after the definition document has
  // succeeded.
  for (const PlannedLayer& layer : plan.layers) {
    LayerOutcome made;
    if (!make_layer(paths, paintings, layer, &made, error) ||
        !write_layer(folder, layer, made,
                     origin_point(line.origin, paintings[layer.painting].stack),
                     layer.entry->panel_path, error))
      return false;
  }
  return write_text(folder + "/" + kDefinitionName, definition_document(plan), folder, error) &&
         write_text(folder + "/" + kLayerListName, layer_list_document(plan, inputs), folder,
                    error);
}

int import_paintings(const CommandLine& line) {
  // The last argument is the set folder and everything before it is a painting. This relies on at
  // least two inputs, which the command line check asks for.
  const std::vector<std::string> paths(line.inputs.begin(), line.inputs.end() - 1);
  std::string folder = line.inputs.back();
  // "out//" becomes "out", so that joining with "/" later gives single slashes; "/" alone is kept.
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // Sized once here and not changed afterwards, because each input keeps a pointer to the stack
  // inside its painting.
  std::vector<Painting> paintings(paths.size());
  std::vector<PaintingInput> inputs(paths.size());
  std::string error;
  SetPlan plan;
  std::vector<std::string> warnings;
  if (!read_inputs(line, paths, &paintings, &inputs, &error) || !plan_set(inputs, &plan, &error) ||
      !check_layers(paths, paintings, plan, &warnings, &error) || !prepare_folder(folder, &error) ||
      !write_set(line, folder, paths, paintings, inputs, plan, &error)) {
    print_line(error);
    return kStatusFailed;
  }
  // Each insertion goes to the front, so the final order is warnings from reading, then from
  // planning, then from making the layers.
  warnings.insert(warnings.begin(), plan.warnings.begin(), plan.warnings.end());
  // What reading each file found comes first, in the order of the files.
  std::vector<std::string> notes;
  std::vector<std::string> read_warnings;
  for (const Painting& painting : paintings) {
    notes.insert(notes.end(), painting.stack.notes.begin(), painting.stack.notes.end());
    read_warnings.insert(read_warnings.end(), painting.stack.warnings.begin(),
                         painting.stack.warnings.end());
  }
  warnings.insert(warnings.begin(), read_warnings.begin(), read_warnings.end());
  notes.insert(notes.end(), plan.notes.begin(), plan.notes.end());
  for (const std::string& note : notes)
    print_line(note);
  for (const std::string& warning : warnings)
    print_line(warning);
  // A hint on the next step for someone watching; it is left out when stderr goes to a file or
  // pipe.
  if (is_terminal(STDERR_FILENO))
    print_line(
        format_string("laminor-import: %zu layers written into %s; there, laminor "
                      "--format=png %s %s writes every combination",
                      plan.layers.size(), folder.c_str(), kDefinitionName, kLayerListName));
  // Notes are printed but do not count: a run with notes and no warnings still returns 0.
  return warnings.empty() ? kStatusExact : kStatusWarned;
}

}  // namespace

int run_import(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "laminor-import";
  const CommandLine line = parse_command_line(argc, argv);
  const ProgramEntry entry{"laminor-import", print_help, print_usage, kStatusExact, kStatusFailed};
  // A value here means that the command line has been dealt with, as for help or a usage error. It
  // must be checked before import_paintings, which takes the last input without testing that there
  // is one.
  if (const std::optional<int> status = answer_entry(entry, program, line))
    return *status;
  // Set before import_paintings, where ids and panel paths are converted to and from the narrow
  // encoding. An explicit option replaces the page chosen from the locale.
  if (line.code_page)
    set_code_page(*line.code_page);
  return import_paintings(line);
}
