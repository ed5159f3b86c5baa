/*
 * Turns laminor's command line into a RunOptions and prints the help, both driven by one table of
 * options. parse_command_line walks the arguments once: each is either a document or an option,
 * which is looked up in the table, given its value and applied by the entry's own function, which
 * writes straight into the options being built. The first bad argument ends the walk with a
 * one-line problem. Rules that join several options are checked after the walk, because options
 * may come in any order. The help text, the list of names and the values for the build log read
 * the same table, so a new entry there reaches them too.
 */
#include "laminor/run/options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <utility>

#include "common/text.h"

namespace {

// The largest values the numeric options take.
constexpr unsigned long long kMaxJobs = 1024;
// 2^30 MiB is 2^50 bytes, so an accepted size still fits in 64 bits when it is turned into bytes.
constexpr unsigned long long kMaxCacheMib = uint64_t{1} << 30;
// Small enough for a 32-bit unsigned, so the casts to unsigned in the shard options lose nothing.
constexpr unsigned long long kMaxShards = 1u << 30;

// `text` as a whole decimal number from `least` to `most`; false for anything else.
bool parse_number(const std::string& text, unsigned long long least, unsigned long long most,
                  unsigned long long* value) {
  // strtoull by itself skips leading blanks and takes a sign, and turns "-1" into a huge positive
  // number. Asking for a digit first refuses " 4", "+4" and "-1".
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return false;
  // strtoull sets errno on overflow but never clears it, so an older error would make a good
  // number look bad.
  errno = 0;
  char* end = nullptr;
  unsigned long long number = strtoull(text.c_str(), &end, 10);
  // On overflow strtoull returns the largest value, which would pass the range check when `most`
  // is UINT64_MAX; only errno tells the two apart. The test of `*end` refuses trailing text such
  // as "4x". `*value` is left as it was on every failure.
  if (errno != 0 || *end != '\0' || number < least || number > most)
    return false;
  *value = number;
  return true;
}

// One option: its short and long spellings, whether it takes a value, and what it does with
// it (an empty string back means accepted, else the reason the value is bad).
struct Option {
  // The null character, not the digit: --null has the short name '0' and is spelled -0.
  char short_name;  // 0 when it has none
  const char* long_name;
  const char* value_name;  // null for a flag
  std::string help;
  // Writes the value into the options. A reason it returns is shown to the user behind the
  // argument as typed, so it need not name the option.
  std::function<std::string(RunOptions&, const std::string&)> apply;
  bool value_optional = false;  // "--name" alone applies an empty value
  // The mark of an option that changes the bytes of the pictures a run writes: its value in a
  // run, as the build log records it with each picture; null for an option that changes none.
  std::string (*written)(const RunOptions& options) = nullptr;
};

std::string yes_no(bool value) {
  return value ? "yes" : "no";
}

// "bmp|png", as the help shows the value of --format.
const char* format_value_name() {
  // Static because the table keeps only the pointer: the string must live as long as the table
  // does.
  static const std::string words = format_words("|");
  return words.c_str();
}

// "write the composites as BMP (the default) or PNG files".
std::string format_help() {
  std::string help = "write the composites as ";
  for (const OutputFormatInfo& format : kOutputFormats) {
    // Comparing addresses tells the first and the last row apart: nothing goes before the first, "
    // or " before the last and ", " before those between, so three formats would read "A, B or C".
    if (&format != &kOutputFormats[0])
      help += &format == &kOutputFormats[std::size(kOutputFormats) - 1] ? " or " : ", ";
    help += format.help;
  }
  return help + " files";
}

// NOLINTNEXTLINE(readability-function-size): the table of options.
const std::vector<Option>& options_table() {
  // Built on the first call and never changed after it, so pointers to its entries stay valid for
  // the rest of the program. The order of the entries is the order of the help and of the written
  // values.
  static const std::vector<Option> table = {
      {'h', "help", nullptr, "print this help and exit",
       [](RunOptions& o, const std::string&) { return o.help = true, std::string(); }},
      {0, "version", nullptr, "print the version and exit",
       [](RunOptions& o, const std::string&) { return o.version = true, std::string(); }},
      {'j', "jobs", "N", "render on N worker threads (default: one per CPU; 1: no threads)",
       [](RunOptions& o, const std::string& value) {
         unsigned long long n = 0;
         // 0 is refused here, so a 0 in `jobs` can only mean that the option was not given.
         if (!parse_number(value, 1, kMaxJobs, &n))
           return format_string("the number of jobs must be from 1 to %llu", kMaxJobs);
         o.jobs = static_cast<unsigned>(n);
         return std::string();
       }},
      {0, "cache-size", "MIB",
       "keep at most MIB mebibytes of loaded layers (default: the smaller of 1024 and a "
       "quarter of the memory)",
       [](RunOptions& o, const std::string& value) {
         unsigned long long n = 0;
         if (!parse_number(value, 1, kMaxCacheMib, &n))
           return format_string("the cache size must be a number of MiB from 1 to %llu",
                                kMaxCacheMib);
         o.cache_mib = n;
         return std::string();
       }},
      {0, "canvas-memory", "MIB",
       "let the combinations being rendered hold at most MIB mebibytes at once (canvases, "
       "layers, thumbnails, writers' buffers; default: a quarter of the memory)",
       [](RunOptions& o, const std::string& value) {
         unsigned long long n = 0;
         if (!parse_number(value, 1, kMaxCacheMib, &n))
           return format_string("the canvas memory must be a number of MiB from 1 to %llu",
                                kMaxCacheMib);
         o.canvas_mib = n;
         return std::string();
       }},
      {0, "max-combinations", "N",
       format_string(
           "refuse a run that keeps state for each combination (-u, --manifest, --list, "
           "--check, --canvas=pose, --only, --shard, --merge-manifests, a progress count) "
           "when the definition makes more than N combinations (default %llu)",
           static_cast<unsigned long long>(kDefaultMaxCombinations)),
       [](RunOptions& o, const std::string& value) {
         unsigned long long n = 0;
         // With no upper bound but the type's own, a number too large for 64 bits is caught by the
         // errno test in parse_number.
         if (!parse_number(value, 1, UINT64_MAX, &n))
           return std::string("the most combinations must be a whole number from 1 on");
         o.max_combinations = n;
         return std::string();
       }},
      {'q', "quiet", nullptr, "no progress line and no summary on a terminal",
       [](RunOptions& o, const std::string&) { return o.quiet = true, std::string(); }},
      {0, "progress", nullptr, "show the progress line even when standard error is no terminal",
       [](RunOptions& o, const std::string&) { return o.progress = true, std::string(); }},
      {'k', "keep-going", nullptr,
       "report a combination that fails and go on with the others; status 255 at the end",
       [](RunOptions& o, const std::string&) { return o.keep_going = true, std::string(); }},
      {'u', "update", nullptr,
       "render only pictures that are missing or out of date: made from other files or with "
       "other options than the build log records",
       [](RunOptions& o, const std::string&) { return o.update = true, std::string(); }},
      {0, "only", "PATTERN",
       "render only pictures whose name (without merged/ and extension) matches PATTERN, "
       "with * for any run of characters; may be given several times",
       [](RunOptions& o, const std::string& value) {
         // Adds to the list where other options overwrite, so each --only on the command line
         // counts.
         o.only.push_back(value);
         return std::string();
       }},
      {0, "list", nullptr, "print the names of the pictures a run would write, render nothing",
       [](RunOptions& o, const std::string&) { return o.list = true, std::string(); }},
      {'0', "null", nullptr, "with --list, end each name with a zero byte, not a line feed",
       [](RunOptions& o, const std::string&) { return o.null_terminated = true, std::string(); }},
      {0, "check", nullptr,
       "check both documents and every file they name, print each problem with the line it "
       "comes from, render nothing; status 0 when nothing was found, 1 with warnings only, 255 "
       "with an error",
       [](RunOptions& o, const std::string&) { return o.check = true, std::string(); }},
      {0, "shard", "K/N",
       "render only the K-th of N shares of the combinations (for splitting a run across "
       "machines)",
       [](RunOptions& o, const std::string& value) {
         const size_t slash = value.find('/');
         unsigned long long k = 0, n = 0;
         // N is read first because it is the upper bound for K: "3/4" gives k = 3 and n = 4, while
         // "5/4" fails as 5 is above 4. The split is at the first slash, so "1/2/3" fails on
         // "2/3". Nothing is stored unless both numbers are good.
         if (slash == std::string::npos ||
             !parse_number(value.substr(slash + 1), 1, kMaxShards, &n) ||
             !parse_number(value.substr(0, slash), 1, n, &k))
           return std::string("the shard must be K/N with 1 <= K <= N");
         o.shard = static_cast<unsigned>(k);
         o.shards = static_cast<unsigned>(n);
         return std::string();
       }},
      {0, "straight-alpha", nullptr,
       "the layer pictures hold straight (not premultiplied) colour: do not un-premultiply",
       [](RunOptions& o, const std::string&) { return o.straight_alpha = true, std::string(); },
       false, [](const RunOptions& o) { return yes_no(o.straight_alpha); }},
      {0, "format", format_value_name(), format_help(),
       [](RunOptions& o, const std::string& value) {
         const OutputFormatInfo* format = format_named(value);
         if (format == nullptr)
           return "the format must be " + format_words(" or ");
         o.format = format->format;
         return std::string();
       },
       false, [](const RunOptions& o) { return std::string(format_info(o.format).word); }},
      {0, "png-level", "fast|small",
       "compress PNG composites fast (the default) or as small as possible, for shipping",
       [](RunOptions& o, const std::string& value) {
         if (value == "fast")
           o.format_settings.png_level = PngCompression::fast;
         else if (value == "small")
           o.format_settings.png_level = PngCompression::small;
         else
           return std::string("the PNG level must be fast or small");
         return std::string();
       },
       // The level changes only the files of a format that takes settings.
       false,
       [](const RunOptions& o) {
         // A fixed "-" keeps the recorded value the same whatever --png-level says, when the
         // format takes no settings and the level cannot change its files.
         if (!format_info(o.format).facts.takes_settings)
           return std::string("-");
         return std::string(o.format_settings.png_level == PngCompression::small ? "small"
                                                                                 : "fast");
       }},
      {0, "gallery", nullptr,
       "also write merged/index.html and a thumbnail of every picture, to look through them "
       "in a browser",
       [](RunOptions& o, const std::string&) { return o.gallery = true, std::string(); }},
      {0, "strict", nullptr,
       "after the run, print to standard error every problem laminor --check finds in the "
       "combinations it selects, and end with status 1 when it found any but the run wrote "
       "everything",
       [](RunOptions& o, const std::string&) { return o.strict = true, std::string(); }},
      {0, "manifest", nullptr,
       "also write merged/manifest.json: every picture's size, origin (the pixel where the "
       "hot-spots land) and layers, for placing them in a game engine",
       [](RunOptions& o, const std::string&) { return o.manifest = true, std::string(); }},
      {0, "trim", nullptr,
       "cut every composite with alpha down to its pixels with alpha above 0 (the manifest "
       "says which part of the canvas was kept)",
       [](RunOptions& o, const std::string&) { return o.trim = true, std::string(); }, false,
       [](const RunOptions& o) { return yes_no(o.trim); }},
      {0, "atlas", "SIZE",
       format_string("also pack each pose's pictures into PNG sprite sheets of at most SIZE x "
                     "SIZE pixels (default %u, at least %u) with a PixiJS JSON beside each, in "
                     "merged/atlas/",
                     kDefaultAtlasSize, kMinAtlasSize),
       [](RunOptions& o, const std::string& value) {
         // Starts at the default because a bare --atlas, like "--atlas=", arrives with an empty
         // value, which skips the parsing. The least size is above 0, so an `atlas_size` of 0
         // still means no atlas.
         unsigned long long n = kDefaultAtlasSize;
         if (!value.empty() && !parse_number(value, kMinAtlasSize, kMaxAtlasSize, &n))
           return format_string("the atlas size must be a number of pixels from %u to %u",
                                kMinAtlasSize, kMaxAtlasSize);
         o.atlas_size = static_cast<uint32_t>(n);
         return std::string();
       },
       true},
      {0, "canvas", "pose",
       "give every composite of one character, size and pose the same canvas, placed by the "
       "common origin",
       [](RunOptions& o, const std::string& value) {
         if (value != "pose")
           return std::string("the canvas must be pose");
         o.pose_canvas = true;
         return std::string();
       },
       false, [](const RunOptions& o) { return std::string(o.pose_canvas ? "pose" : "own"); }},
      {0, "merge-manifests", "N",
       "join the manifests that shards 1/N to N/N wrote in merged/ into merged/manifest.json, "
       "and render nothing",
       [](RunOptions& o, const std::string& value) {
         unsigned long long n = 0;
         // Starts at 2, as one shard leaves nothing to join; 0 stays free to mean a run that
         // renders.
         if (!parse_number(value, 2, kMaxShards, &n))
           return format_string("the number of shards must be from 2 to %llu", kMaxShards);
         o.merge_manifests = static_cast<unsigned>(n);
         return std::string();
       }},
      {0, "code-page", "PAGE",
       "hold names and text in code page PAGE, cp932 or utf-8 (default: cp932 in a Shift_JIS "
       "locale, utf-8 in any other)",
       [](RunOptions& o, const std::string& value) {
         // An unknown name leaves `code_page` empty, which is what the next line tests.
         o.code_page = code_page_named(value);
         return o.code_page ? std::string() : std::string("the code page must be cp932 or utf-8");
       }},
  };
  return table;
}

// An option as one argument spells it: "--name", "--name=value", "-x" or "-xvalue" (the value
// may also follow as the next argument).
struct SpelledOption {
  // Points into options_table, which outlives it.
  const Option* option = nullptr;  // null when no option is spelled so
  std::string value;
  // Tells "--jobs=" from "--jobs": the first has a value that is empty, the second may take the
  // next argument.
  bool has_value = false;
  std::string problem;  // why the argument cannot be taken, when it cannot
};

SpelledOption spelled_long_option(const std::string& argument) {
  SpelledOption spelled;
  const size_t equals = argument.find('=');
  // The argument starts with "--", so the equals sign is at index 2 or later and the subtraction
  // cannot wrap. "--jobs=4" has it at 6, which gives the 4 characters "jobs". The name ends at the
  // first one, so "--only=a=b" has the value "a=b".
  const std::string name =
      argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
  // Names must match in full; an abbreviation such as "--job" finds nothing.
  for (const Option& candidate : options_table()) {
    if (name == candidate.long_name)
      spelled.option = &candidate;
  }
  if (spelled.option == nullptr || equals == std::string::npos)
    return spelled;
  spelled.value = argument.substr(equals + 1);
  spelled.has_value = true;
  if (spelled.option->value_name == nullptr)
    spelled.problem = format_string("%s: the option takes no value", argument.c_str());
  return spelled;
}

// Expects an argument that starts with "-"; parse_command_line has sorted out documents and a bare
// "--" before.
SpelledOption spelled_option(const std::string& argument) {
  if (argument.starts_with("--"))
    return spelled_long_option(argument);
  SpelledOption spelled;
  for (const Option& candidate : options_table()) {
    // For a lone "-", argument[1] is the string's terminating zero. Without the test for 0 it
    // would match the options that have no short name.
    if (candidate.short_name != 0 && argument[1] == candidate.short_name)
      spelled.option = &candidate;
  }
  if (spelled.option == nullptr || argument.size() <= 2)
    return spelled;
  // "-qk" ends up here: clearing the option makes parse_command_line refuse the whole argument as
  // unknown, instead of taking -q and losing the k.
  if (spelled.option->value_name == nullptr) {
    spelled.option = nullptr;  // Flags are not bundled.
    return spelled;
  }
  // Everything after the letter is the value: "-j8" gives "8", while "-j=8" gives "=8", which is
  // then refused as a number.
  spelled.value = argument.substr(2);
  spelled.has_value = true;
  return spelled;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  // An alias, so what the options write is already in the result that is returned.
  RunOptions& options = parsed.options;
  // Returns a copy of the result as it stands, including the options applied before the bad one;
  // callers must look at `usable` before they use them.
  auto refuse = [&parsed](std::string problem) {
    parsed.usable = false;
    parsed.problem = std::move(problem);
    return parsed;
  };
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The test for an empty argument must come before the look at its first character. An empty
    // argument counts as a document.
    if (options_ended || argument.empty() || argument[0] != '-') {
      options.documents.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    const SpelledOption spelled = spelled_option(argument);
    if (!spelled.problem.empty())
      return refuse(spelled.problem);
    const Option* option = spelled.option;
    std::string value = spelled.value;
    if (option == nullptr)
      return refuse(format_string("unknown option %s", argument.c_str()));
    // An optional value must be attached: in "--atlas 512" the 512 is not taken as the size but
    // becomes a document.
    if (option->value_name != nullptr && !spelled.has_value && !option->value_optional) {
      if (i + 1 >= arguments.size())
        return refuse(format_string("%s needs a value (%s)", argument.c_str(), option->value_name));
      // Moves the loop past the value as well. The next argument is taken whatever it looks like,
      // so "--only --list" uses "--list" as the pattern.
      value = arguments[++i];
    }
    const std::string problem = option->apply(options, value);
    if (!problem.empty())
      return refuse(format_string("%s: %s", argument.c_str(), problem.c_str()));
  }
  // Comes before the checks below, so that help needs no documents. A bad option anywhere on the
  // line has been refused by now, even beside --help.
  if (options.help || options.version)
    return parsed;
  // A shard of 1/1 is the whole run and passes.
  if (options.atlas_size > 0 && options.shards > 1)
    return refuse(
        "--atlas cannot be used with --shard: no shard holds a whole pose (pack once every shard "
        "has run, with --atlas -u)");
  if (options.atlas_size > 0) {
    // Has to wait for the end of the walk, since --format may stand after --atlas.
    std::string problem = atlas_format_problem(format_info(options.format));
    if (!problem.empty())
      return refuse(std::move(problem));
  }
  // An empty problem with `usable` false marks the wrong number of documents, for which there is
  // no single argument to name. Runs that render nothing, such as --list or --merge-manifests,
  // need both documents too.
  if (options.documents.size() != 2)
    return refuse("");
  return parsed;
}

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const Option& option : options_table())
    names.emplace_back(option.long_name);
  return names;
}

std::vector<WrittenOption> written_option_values(const RunOptions& options) {
  std::vector<WrittenOption> values;
  for (const Option& option : options_table()) {
    // An option that changes the bytes of pictures but has no `written` function is left out here
    // without notice, so a new one must be given it in the table.
    if (option.written != nullptr)
      values.push_back({option.long_name, option.written(options)});
  }
  return values;
}

std::string atlas_format_problem(const OutputFormatInfo& format) {
  // Asks the format's own row instead of naming formats, so a new format is judged by its facts.
  if (format.facts.read_back)
    return "";
  return format_string(
      "--atlas cannot be used with --format=%s: the sheets are packed from the composites read "
      "back, and laminor cannot read %s files",
      format.word, format.word);
}

std::string help_text(const std::string& program) {
  std::string text = format_string(
      "usage: %s [OPTION]... <bs_define.xml> <bs_layer_files.xml>\n"
      "Composites layered character artwork into one picture per combination in merged/.\n"
      "Options may stand anywhere; -- ends them (or write ./-name.xml).\n\n",
      program.c_str());
  for (const Option& option : options_table()) {
    // Four blanks are as wide as "-j, ", which keeps the long names in one column.
    std::string spelling =
        option.short_name != 0 ? format_string("-%c, ", option.short_name) : std::string("    ");
    spelling += std::string("--") + option.long_name;
    if (option.value_name != nullptr)
      spelling += format_string(option.value_optional ? "[=%s]" : "=%s", option.value_name);
    // The width pads but does not cut: "    --max-combinations=N" has 24 characters, so its help
    // starts two columns further right.
    text += format_string("  %-22s %s\n", spelling.c_str(), option.help.c_str());
  }
  text +=
      "\nExit status: 0 when every picture is written, 255 on a fatal error or wrong use, 254 "
      "after a crash report.\n";
  return text;
}
