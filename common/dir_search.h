#pragma once

#include <string>
#include <string_view>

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
