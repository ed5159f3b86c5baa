#include "laminor/written_options.h"

#include "common/code_page.h"

namespace {

// One option that changes written bytes: its name and its value in a run.
struct WrittenOption {
  const char* name;
  std::string (*value)(const RunOptions& options);
};

std::string yes_no(bool value) {
  return value ? "yes" : "no";
}

// Every option that changes the bytes of a written picture. An option that does joins here,
// with one row; the build log then takes a picture written without it for out of date.
constexpr WrittenOption kWrittenOptions[] = {
    {"format", [](const RunOptions& o) { return std::string(format_info(o.format).word); }},
    {"straight-alpha", [](const RunOptions& o) { return yes_no(o.straight_alpha); }},
    {"code-page",
     [](const RunOptions&) {
       return std::string(code_page() == CodePage::cp932 ? "cp932" : "utf-8");
     }},
    // The PNG level changes only the files of a format that takes settings.
    {"png-level",
     [](const RunOptions& o) {
       if (!format_info(o.format).facts.takes_settings)
         return std::string("-");
       return std::string(o.format_settings.png_level == PngCompression::small ? "small" : "fast");
     }},
    {"trim", [](const RunOptions& o) { return yes_no(o.trim); }},
    {"canvas", [](const RunOptions& o) { return std::string(o.pose_canvas ? "pose" : "own"); }},
};

}  // namespace

std::string written_options(const RunOptions& options) {
  std::string line;
  for (const WrittenOption& option : kWrittenOptions) {
    if (!line.empty())
      line += ' ';
    line += std::string(option.name) + "=" + option.value(options);
  }
  return line;
}
