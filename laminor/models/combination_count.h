#pragma once

#include <cstdint>
#include <string>

class XmlDocument;

/// How many combinations the walk of a definition document makes, worked out from its
/// structure without walking it: per hairstyle the product of its non-empty part groups'
/// sizes in the layered model, the sum of its parts in the designed one.
struct CombinationCount {
  /// The combinations up to and including the hairstyle where the count passed the limit
  /// asked for (or of the whole document when it never did); UINT64_MAX when past 64 bits.
  uint64_t total = 0;
  /// Where the count passed the limit: the hairstyle's line (0: it never did) and how many
  /// combinations that hairstyle makes alone (UINT64_MAX when past 64 bits).
  long hairstyle_line = 0;
  uint64_t hairstyle_combinations = 0;
};

/// Counts the combinations of `definition`, stopping at the first hairstyle that takes the
/// count past `most`.
CombinationCount count_combinations(const XmlDocument& definition, uint64_t most);

/// The line that refuses a run holding state per combination when `definition` (read from
/// `path`) makes more than `most` combinations (--max-combinations); empty when it makes at
/// most that many.
std::string combination_refusal(const XmlDocument& definition, const std::string& path,
                                uint64_t most);
