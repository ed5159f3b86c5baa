#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct JsonMember;

/// One JSON value, as the manifest is built, written and read back: its members keep the order
/// they were added or read in, and a number keeps the text it was written with.
struct JsonValue {
  /// `raw` is JSON text kept as it is (a value read but not taken apart, or one written
  /// before), which json_text writes unchanged.
  enum class Kind { null, boolean, number, string, array, object, raw };

  Kind kind = Kind::null;
  /// A string's UTF-8 text, a number's text ("-12"), "true" or "false", or the raw text.
  std::string text;
  /// An array's elements.
  std::vector<JsonValue> items;
  /// An object's members, in order.
  std::vector<JsonMember> members;

  static JsonValue integer(int64_t value);
  /// A number in the shortest text that reads back as `value` (which must be finite).
  static JsonValue real(double value);
  static JsonValue boolean(bool value);
  /// A string of UTF-8 text (not checked: the caller converts names first).
  static JsonValue string(std::string text);
  static JsonValue array();
  static JsonValue object();
  /// JSON text that json_text writes as it is (not checked: the caller made it with json_text).
  static JsonValue raw(std::string text);

  /// Adds the member `key` to an object (a key already there is added again) and returns it.
  JsonValue& add(std::string key, JsonValue value);
  /// The object's first member `key`, or null when it has none (or is no object).
  const JsonValue* find(std::string_view key) const;
  /// The value of a number written as a whole number within 64 bits, or none.
  std::optional<int64_t> as_integer() const;
};

/// One member of a JSON object: its name and its value.
struct JsonMember {
  std::string key;
  JsonValue value;
};

/// The objects {"x", "y"}, {"x", "y", "w", "h"} and {"w", "h"} of whole numbers, in that order.
JsonValue json_point(int64_t x, int64_t y);
JsonValue json_rect(int64_t x, int64_t y, int64_t w, int64_t h);
JsonValue json_size(int64_t w, int64_t h);

/// `value` as JSON text in UTF-8, ending in a line feed. Objects and arrays down to depth
/// `broken_depth` (0: the value itself) put each member or element on a line of its own,
/// indented by two spaces a level; deeper ones stay on one line.
std::string json_text(const JsonValue& value, int broken_depth = 1);

/// How much a reading of JSON text takes apart and holds.
struct JsonReadLimits {
  /// The most bytes the values read may hold (each value and member counted at its size and
  /// its text's); past it the text is refused.
  uint64_t held_bytes = UINT64_MAX;
  /// The elements of arrays that are nested this deep (1: the elements of an array that is the
  /// value itself) are checked but kept as their text, raw; -1 for none.
  int raw_depth = -1;
};

/// Reads `text` as one JSON value (RFC 8259, UTF-8, white space around it), nested at most
/// 64 deep, within `limits`. False with the reason and the byte offset where it was met in
/// `problem`.
bool parse_json(std::string_view text, JsonValue* value, std::string* problem,
                const JsonReadLimits& limits = {});
