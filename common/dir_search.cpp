#include "common/dir_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/code_page.h"
#include "common/paths.h"

namespace {

// One character of a name: one byte, or a lead byte and its trail byte.
struct Character {
  unsigned char first;
  unsigned char second;
  bool is_double;
};

std::vector<Character> split_characters(std::string_view text) {
  std::vector<Character> characters;
  characters.reserve(text.size());
  for (size_t i = 0; i < text.size(); i += character_bytes(text, i)) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (character_bytes(text, i) == 2)
      characters.push_back({byte, static_cast<unsigned char>(text[i + 1]), true});
    else
      characters.push_back({byte, 0, false});
  }
  return characters;
}

unsigned char fold_ascii(unsigned char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

bool same_character(const Character& a, const Character& b) {
  if (a.is_double != b.is_double)
    return false;
  if (a.is_double)
    return a.first == b.first && a.second == b.second;
  return fold_ascii(a.first) == fold_ascii(b.first);
}

bool is_star(const Character& c) {
  return !c.is_double && c.first == '*';
}

// Glob matching with "*" over whole characters, backtracking to the last star.
bool match_characters(const std::vector<Character>& pattern, const std::vector<Character>& name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string::npos;
  size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && is_star(pattern[p])) {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() && same_character(pattern[p], name[n])) {
      ++p;
      ++n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && is_star(pattern[p]))
    ++p;
  return p == pattern.size();
}

// The name's sort key: ASCII letters outside double-byte characters upper-cased.
std::string sort_key(std::string_view name) {
  std::string key(name);
  // Lead bytes are no letters; their second bytes are skipped.
  for (size_t i = 0; i < key.size(); i += character_bytes(key, i))
    key[i] = static_cast<char>(fold_ascii(static_cast<unsigned char>(key[i])));
  return key;
}

int compare_bytes(std::string_view a, std::string_view b) {
  size_t common = a.size() < b.size() ? a.size() : b.size();
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0)
    return order;
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool is_directory_entry(DIR* directory, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)
    return entry->d_type == DT_DIR;
  struct stat info;
  if (fstatat(dirfd(directory), entry->d_name, &info, 0) != 0)
    return false;
  return S_ISDIR(info.st_mode);
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::vector<Character> name_characters = split_characters(name);
  if (match_characters(split_characters(pattern), name_characters))
    return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    return match_characters(split_characters(pattern.substr(0, pattern.size() - 2)),
                            name_characters);
  return false;
}

bool file_name_less(std::string_view a, std::string_view b) {
  int order = compare_bytes(sort_key(a), sort_key(b));
  if (order != 0)
    return order < 0;
  return compare_bytes(a, b) < 0;
}

std::string find_first_file(const std::string& pattern_path) {
  std::string pattern = path_filename(pattern_path);
  DIR* directory = opendir(kernel_path(path_directory(pattern_path)).c_str());
  if (directory == nullptr)
    return "";
  std::string best;
  bool found = false;
  while (const dirent* entry = readdir(directory)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    if (!wildcard_match(pattern, name))
      continue;
    if (found && !file_name_less(name, best))
      continue;
    if (is_directory_entry(directory, entry))
      continue;
    best = name;
    found = true;
  }
  closedir(directory);
  return best;
}

namespace {

// The part of `pattern` before its first "*", less a final "." when the pattern ends in ".*"
// (such a pattern also matches the name without those two characters). Every name that the
// pattern matches has a sort key that starts with this prefix's sort key.
std::string_view literal_prefix(std::string_view pattern) {
  size_t end = 0;
  while (end < pattern.size() && pattern[end] != '*')
    end += character_bytes(pattern, end);
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    end = std::min(end, pattern.size() - 2);
  return pattern.substr(0, end);
}

}  // namespace

std::shared_ptr<const DirectoryListings::Listing> DirectoryListings::listing(
    const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = listings_.find(folder);
  if (found != listings_.end())
    return found->second;
  auto entries = std::make_shared<Listing>();
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || is_directory_entry(directory, entry))
        continue;
      entries->push_back({sort_key(name), std::string(name)});
    }
    closedir(directory);
  }
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
    int order = compare_bytes(a.key, b.key);
    return order != 0 ? order < 0 : compare_bytes(a.name, b.name) < 0;
  });
  listings_.emplace(folder, entries);
  return entries;
}

std::string DirectoryListings::find_first_file(const std::string& pattern_path) {
  const std::string pattern = path_filename(pattern_path);
  const std::shared_ptr<const Listing> entries = listing(kernel_path(path_directory(pattern_path)));
  // The names that can match sit together in the fixed order, from the first whose sort key
  // reaches the pattern's literal prefix; the first match among them is the one to take.
  const std::string prefix = sort_key(literal_prefix(pattern));
  auto first = std::lower_bound(
      entries->begin(), entries->end(), prefix,
      [](const Entry& entry, const std::string& key) { return compare_bytes(entry.key, key) < 0; });
  for (auto it = first; it != entries->end() && it->key.starts_with(prefix); ++it) {
    if (wildcard_match(pattern, it->name))
      return it->name;
  }
  return "";
}
