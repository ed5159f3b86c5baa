#include "common/paths.h"

#include <sys/stat.h>

#include "common/code_page.h"

namespace {

constexpr size_t kMaxDirectoryPath = 4095;
// What a layer's description file adds to its stem; fixed by the two programs' exchange.
constexpr char kDescriptionSuffix[] = "+description.txt";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Index of the last separator outside double-byte characters, or npos.
size_t last_separator_dbcs(const std::string& path) {
  size_t last = std::string::npos;
  for (size_t i = 0; i < path.size(); i += character_bytes(path, i)) {
    if (is_separator(path[i]))
      last = i;
  }
  return last;
}

}  // namespace

std::string path_stem(const std::string& path) {
  size_t separator = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
    return path.substr(0, dot);
  return path;
}

std::string description_file_name(const std::string& path) {
  return path_stem(path) + kDescriptionSuffix;
}

std::string path_filename(const std::string& path) {
  size_t separator = last_separator_dbcs(path);
  if (separator == std::string::npos)
    return path;
  return path.substr(separator + 1);
}

std::string path_directory(const std::string& path) {
  size_t separator = last_separator_dbcs(path);
  if (separator == std::string::npos)
    return "./";
  return path.substr(0, separator + 1);
}

std::string path_extension(const std::string& path) {
  std::string name = path_filename(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return "";
  return name.substr(dot);
}

std::string kernel_path(const std::string& path) {
  std::string result = path;
  for (size_t i = 0; i < result.size(); i += character_bytes(result, i)) {
    if (result[i] == '\\')
      result[i] = '/';
  }
  return result;
}

void make_directories(const std::string& path) {
  if (path.size() > kMaxDirectoryPath)
    return;
  for (size_t i = 0; i < path.size(); i += character_bytes(path, i)) {
    if (!is_separator(path[i]) || i == 0)
      continue;
    // Errors (already there, not creatable) are ignored: a missing directory shows up when an
    // output file in it cannot be opened.
    mkdir(kernel_path(path.substr(0, i)).c_str(), 0777);
  }
}
