/*
 * Reads the arguments in one pass, sorting them into documents and options, and returns at the
 * first bad option with its problem text. Option values go through two steps: option_value finds
 * the text, in the same argument or the next, and parse_number checks it against the range. The
 * number of documents is checked last, once everything has been read.
 */
#include "laminor/options.h"

#include <cerrno>
#include <cstdlib>

#include "common/text.h"

namespace {

// The largest values the numeric options take.
constexpr unsigned long long kMaxJobs = 1024;
// 2^30 MiB is 2^50 bytes, so the budget still fits 64 bits when turned into bytes.
constexpr unsigned long long kMaxCacheMib = uint64_t{1} << 30;

// `text` as a whole decimal number from `least` to `most`; false for anything else.
bool parse_number(const std::string& text, unsigned long long least, unsigned long long most,
                  unsigned long long* value) {
  // strtoull itself would accept leading spaces and a sign, and would turn "-1" into a huge
  // number, so the first character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return false;
  // strtoull reports overflow through errno but does not clear it on success, so an old error
  // would look like a new one.
  errno = 0;
  char* end = nullptr;
  unsigned long long number = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < least || number > most)
    return false;
  *value = number;
  return true;
}

// The value of "--name=value" or "--name value" (taking the next argument); false when there
// is none.
bool option_value(const std::vector<std::string>& arguments, size_t* index, size_t name_length,
                  std::string* value) {
  const std::string& argument = arguments[*index];
  if (argument.size() > name_length) {
    if (argument[name_length] != '=')
      return false;
    *value = argument.substr(name_length + 1);
    return true;
  }
  // The index moves on to the value taken, so the caller's loop does not read it again as a
  // document.
  if (*index + 1 >= arguments.size())
    return false;
  *value = arguments[++*index];
  return true;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  RunOptions& options = parsed.options;
  auto refuse = [&parsed](std::string problem) {
    // `problem` may be empty even on refusal, so callers have to test `usable`.
    parsed.usable = false;
    parsed.problem = std::move(problem);
    return parsed;
  };
  bool options_ended = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An empty argument counts as a document, while a lone "-" goes on to the options and is
    // refused as unknown.
    if (options_ended || argument.empty() || argument[0] != '-') {
      options.documents.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    std::string value;
    unsigned long long number = 0;
    if (argument.starts_with("--jobs") || argument.starts_with("-j")) {
      bool long_form = argument.starts_with("--jobs");
      // The short form also takes its value joined on: "-j8" gives "8", and "-j" alone takes the
      // next argument. "-j=8" gives "=8", which parse_number refuses.
      bool has_value = long_form ? option_value(arguments, &i, 6, &value)
                                 : (argument.size() > 2 ? (value = argument.substr(2), true)
                                                        : option_value(arguments, &i, 2, &value));
      // Catches names that merely begin like the option, such as "--jobsx", before they are
      // reported as a bad number.
      if (long_form && argument.size() > 6 && argument[6] != '=')
        return refuse(format_string("unknown option %s", argument.c_str()));
      if (!has_value || !parse_number(value, 1, kMaxJobs, &number))
        return refuse(format_string("%s: the number of jobs must be from 1 to %llu",
                                    argument.c_str(), kMaxJobs));
      options.jobs = static_cast<unsigned>(number);
      continue;
    }
    // The name is 12 characters long, so "--cache-sizes" fails this test and ends as an unknown
    // option.
    if (argument.starts_with("--cache-size") &&
        (argument.size() == 12 || argument[12] == '=')) {
      if (!option_value(arguments, &i, 12, &value) ||
          !parse_number(value, 1, kMaxCacheMib, &number))
        return refuse(format_string("%s: the cache size must be a number of MiB from 1 to %llu",
                                    argument.c_str(), kMaxCacheMib));
      options.cache_mib = number;
      continue;
    }
    return refuse(format_string("unknown option %s", argument.c_str()));
  }
  if (options.documents.size() != 2)
    return refuse("");
  return parsed;
}
