#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/// True when the file name `name` matches `pattern` by the Windows rules: "*" matches any run
/// of characters (none included), ASCII letters outside double-byte characters match without
/// regard to case, and a pattern ending in ".*" also matches the name without those two
/// characters. Every other character matches only itself.
bool wildcard_match(std::string_view pattern, std::string_view name);

/// Orders file names as the directory search takes them: unsigned bytes with ASCII letters
/// outside double-byte characters upper-cased; names equal under that rule in plain byte order.
bool file_name_less(std::string_view a, std::string_view b);

/// Searches the directory named by `pattern_path` up to its last separator (the current
/// directory when it has none) for entries that are not directories and whose names match its
/// last component. Returns the name (without directory) of the first match in file_name_less
/// order, or the empty string when nothing matches or the directory cannot be read.
std::string find_first_file(const std::string& pattern_path);

/// The entries of folders as find_first_file sees them, each folder read once and kept: the
/// names of its entries that are not directories, in file_name_less order. A run takes its
/// folders as unchanged while it lasts. Safe to use from several threads at once.
class DirectoryListings {
 public:
  /// find_first_file over the kept listing of the folder that `pattern_path` names (read on
  /// first use; a folder that cannot be read lists nothing).
  std::string find_first_file(const std::string& pattern_path);

 private:
  // Names with their sort keys, in file_name_less order.
  struct Entry {
    std::string key;
    std::string name;
  };
  using Listing = std::vector<Entry>;
  std::shared_ptr<const Listing> listing(const std::string& folder);

  std::mutex mutex_;  // guards listings_
  std::map<std::string, std::shared_ptr<const Listing>> listings_;
};
