/*
 * Writes a tree of JsonValue nodes as JSON text and reads such text back into a tree. For writing,
 * json_text starts append_value at depth 0, and the recursion appends to one shared string. For
 * reading, parse_json makes a new Parser whose methods share one offset that moves only forward;
 * the first failure is recorded and false is handed up through the callers. Numbers keep their
 * JSON spelling in `text` and are converted only by as_integer, while strings are held decoded and
 * are escaped again on writing. A raw value carries finished JSON text that is written unchanged.
 */
#include "general/json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/code_page.h"
#include "common/text.h"

namespace {

// How deep arrays and objects may nest in text that is read: the manifest itself goes four
// levels deep.
constexpr int kMaxDepth = 64;

void append_escaped(std::string_view text, std::string& out) {
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20)
          out += format_string("\\u%04x", byte);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_value(const JsonValue& value, int depth, int broken_depth, std::string& out);

// The separator before element `index` of a container at `depth`, and the line break after the
// opening bracket.
void append_separator(size_t index, int depth, int broken_depth, std::string& out) {
  // With a broken_depth of 0, the elements of the outermost container each get a line of their
  // own, indented by two spaces, and deeper containers stay on one line with ", " between
  // elements. A broken_depth of -1 puts the whole value on one line.
  if (index > 0)
    out += depth <= broken_depth ? "," : ", ";
  if (depth <= broken_depth)
    out += "\n" + std::string(2 * (depth + 1), ' ');
}

void append_close(bool empty, int depth, int broken_depth, char bracket, std::string& out) {
  // An empty container had no line break after its opening bracket, so it gets none here and
  // closes as "[]" or "{}".
  if (!empty && depth <= broken_depth)
    out += "\n" + std::string(2 * depth, ' ');
  out.push_back(bracket);
}

void append_value(const JsonValue& value, int depth, int broken_depth, std::string& out) {
  switch (value.kind) {
    case JsonValue::Kind::null:
      out += "null";
      return;
    case JsonValue::Kind::boolean:
    case JsonValue::Kind::number:
    case JsonValue::Kind::raw:
      // These kinds already hold their JSON spelling. A raw value therefore keeps its own spacing
      // and line breaks, whatever broken_depth says.
      out += value.text;
      return;
    case JsonValue::Kind::string:
      append_escaped(value.text, out);
      return;
    case JsonValue::Kind::array:
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        append_separator(i, depth, broken_depth, out);
        append_value(value.items[i], depth + 1, broken_depth, out);
      }
      append_close(value.items.empty(), depth, broken_depth, ']', out);
      return;
    case JsonValue::Kind::object:
      out.push_back('{');
      for (size_t i = 0; i < value.members.size(); ++i) {
        append_separator(i, depth, broken_depth, out);
        append_escaped(value.members[i].key, out);
        out += ": ";
        append_value(value.members[i].value, depth + 1, broken_depth, out);
      }
      append_close(value.members.empty(), depth, broken_depth, '}', out);
      return;
  }
}

// Recursive descent over the text; every failure records its reason and offset once.
class Parser {
 public:
  Parser(std::string_view text, const JsonReadLimits& limits) : text_(text), limits_(limits) {}

  bool document(JsonValue* value, std::string* problem) {
    skip_space();
    bool read = parse_value(value, 0);
    skip_space();
    // One value must fill the text: "1 2" is read up to the 2 and then refused at byte 2. After a
    // failed parse this test is skipped, since the offset has stopped somewhere inside the text.
    if (read && at_ != text_.size())
      read = fail("text follows the value");
    if (!read)
      *problem = format_string("at byte %zu: %s", problem_at_, problem_.c_str());
    return read;
  }

 private:
  bool fail(const char* reason) {
    if (problem_.empty()) {
      problem_ = reason;
      problem_at_ = at_;
    }
    return false;
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut word such as "tru" compares unequal without a
    // length check. Letters after a full word are left for the caller to refuse.
    if (text_.substr(at_, word.size()) != word)
      return fail("not a JSON value");
    at_ += word.size();
    return true;
  }

  // Counts `bytes` more held; false once past the limit.
  bool hold(uint64_t bytes) {
    // The count follows the tree and not the length of the text: "[1,1,1]" with no raw elements
    // costs four times sizeof(JsonValue) plus three bytes of number text.
    held_ += bytes;
    return held_ <= limits_.held_bytes || fail("the text holds more than this program reads");
  }

  // A value kept as its text: read into a value of its own, which is then let go.
  bool parse_raw(JsonValue* value, int depth) {
    // The caller has skipped the white space, so the slice taken from here to the end of the value
    // has none around it.
    const size_t start = at_;
    const uint64_t held = held_;
    JsonValue read;
    raw_depth_ = -1;  // What it holds is read in full.
    const bool whole = parse_value(&read, depth);
    raw_depth_ = limits_.raw_depth;
    if (!whole)
      return false;
    // The nodes of the temporary tree counted against the limit while it was read. They are not
    // kept, so the count goes back and only the raw node and its text are added.
    held_ = held;
    value->kind = JsonValue::Kind::raw;
    value->text = std::string(text_.substr(start, at_ - start));
    return hold(sizeof(JsonValue) + value->text.size());
  }

  bool parse_value(JsonValue* value, int depth) {
    if (at_ >= text_.size())
      return fail("the text ends where a value should be");
    if (!hold(sizeof(JsonValue)))
      return false;
    const char c = text_[at_];
    if (c == '{' || c == '[') {
      // The outermost value has depth 0, so 64 containers may nest and the 65th is refused. This
      // bounds the recursion, and with it the stack that a text can use.
      if (depth >= kMaxDepth)
        return fail("nested too deep");
      return c == '{' ? parse_object(value, depth) : parse_array(value, depth);
    }
    if (c == '"') {
      value->kind = JsonValue::Kind::string;
      // The decoded length is counted, after the string has been read.
      return parse_string(&value->text) && hold(value->text.size());
    }
    if (c == 't' || c == 'f') {
      value->kind = JsonValue::Kind::boolean;
      value->text = c == 't' ? "true" : "false";
      return literal(value->text);
    }
    if (c == 'n') {
      value->kind = JsonValue::Kind::null;
      return literal("null");
    }
    return parse_number(value);
  }

  bool digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
      ++at_;
    return at_ > start || fail("a number lacks its digits");
  }

  bool parse_number(JsonValue* value) {
    const size_t start = at_;
    if (text_[at_] == '-')
      ++at_;
    // A leading zero ends the integer part. In "012" the number is "0", and the caller then
    // refuses the "12" where it expects a comma, a closing bracket or the end.
    if (at_ < text_.size() && text_[at_] == '0')
      ++at_;
    else if (!digits())
      return fail("not a JSON value");
    // The comma expression steps over the dot before digits() runs, so "1." fails for lack of a
    // digit after it.
    if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits()))
      return false;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
        ++at_;
      if (!digits())
        return false;
    }
    value->kind = JsonValue::Kind::number;
    // The spelling is kept without any range check, so a number too large for int64_t or double
    // survives reading and writing unchanged.
    value->text = std::string(text_.substr(start, at_ - start));
    return hold(value->text.size());
  }

  // Reads four hex digits of either case, most significant first: "00e9" gives 14 * 16 + 9 = 233,
  // which is U+00E9. The offset moves digit by digit, so a failure points at the offending byte.
  bool hex4(uint32_t* unit) {
    if (text_.size() - at_ < 4)
      return fail("a \\u escape is cut short");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_];
      const int digit = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
      if (digit < 0)
        return fail("a \\u escape holds a byte that is no hex digit");
      *unit = *unit * 16 + static_cast<uint32_t>(digit);
      ++at_;
    }
    return true;
  }

  // A \u escape (the backslash and the u read), with the second half of a surrogate pair.
  bool unicode_escape(std::string* out) {
    uint32_t c = 0;
    if (!hex4(&c))
      return false;
    // A low surrogate is valid only as the second half of a pair, which the branch below consumes
    // together with the first; one met here stands alone.
    if (c >= 0xDC00 && c <= 0xDFFF)
      return fail("a \\u escape is an unpaired surrogate");
    if (c >= 0xD800 && c <= 0xDBFF) {
      uint32_t low = 0;
      if (text_.substr(at_, 2) != "\\u" || (at_ += 2, !hex4(&low)) || low < 0xDC00 || low > 0xDFFF)
        return fail("a \\u escape is an unpaired surrogate");
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(c, *out);
    return true;
  }

  bool escape(std::string* out) {
    if (at_ >= text_.size())
      return fail("the text ends inside a string");
    const char c = text_[at_++];
    // The two strings run in parallel: the letter at an index of `from` stands for the byte at the
    // same index of `to`. The n is at index 5, where `to` holds the line feed. A letter added to
    // one needs its byte in the other.
    const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    const size_t which = from.find(c);
    if (which != std::string_view::npos) {
      out->push_back(to[which]);
      return true;
    }
    if (c == 'u')
      return unicode_escape(out);
    return fail("a string holds an unknown escape");
  }

  // Must be called with the offset on the opening quote, which both callers check. It appends to
  // `out` without clearing it, so `out` has to start empty.
  bool parse_string(std::string* out) {
    ++at_;  // The opening quote.
    for (;;) {
      if (at_ >= text_.size())
        return fail("the text ends inside a string");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20)
        return fail("a string holds a control character");
      if (c == '\\') {
        ++at_;
        if (!escape(out))
          return false;
        continue;
      }
      // Whole characters are checked and copied, so the tests for quote, backslash and control
      // bytes run only where a character starts.
      const TextCharacter character = utf8_character(text_, at_);
      if (character.code_point == kNoCodePoint)
        return fail("a string holds bytes that are not UTF-8");
      out->append(text_.substr(at_, character.bytes));
      at_ += character.bytes;
    }
  }

  bool parse_array(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::array;
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']')
      return ++at_, true;
    for (;;) {
      // The element is built in place. Reading it grows only its own vectors, so the reference
      // from back() stays valid during the recursion.
      value->items.emplace_back();
      skip_space();
      // Only array elements are kept raw, and only at exactly the raw depth. With a raw depth of
      // 2, the elements of the array in {"a": [...]} are kept as text, while object members at
      // that depth are read as trees.
      if (!(depth + 1 == raw_depth_ ? parse_raw(&value->items.back(), depth + 1)
                                    : parse_value(&value->items.back(), depth + 1)))
        return false;
      skip_space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']')
        return ++at_, true;
      return fail("an array lacks a comma or its closing bracket");
    }
  }

  bool member(JsonValue* value, int depth) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"')
      return fail("an object member lacks its quoted name");
    std::string key;
    // parse_value counts the member's JsonValue itself, so only the rest of the JsonMember and its
    // name are added here.
    if (!parse_string(&key) || !hold(sizeof(JsonMember) - sizeof(JsonValue) + key.size()))
      return false;
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':')
      return fail("an object member lacks its colon");
    ++at_;
    skip_space();
    // Names are not compared with earlier ones: a repeated name gives two members in text order,
    // and find returns the first.
    value->members.push_back({std::move(key), JsonValue{}});
    return parse_value(&value->members.back().value, depth + 1);
  }

  bool parse_object(JsonValue* value, int depth) {
    value->kind = JsonValue::Kind::object;
    ++at_;
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}')
      return ++at_, true;
    for (;;) {
      if (!member(value, depth))
        return false;
      skip_space();
      // After a comma the loop demands another member, so a trailing comma as in {"a": 1,} is
      // refused.
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}')
        return ++at_, true;
      return fail("an object lacks a comma or its closing brace");
    }
  }

  std::string_view text_;
  const JsonReadLimits limits_;
  // A working copy that parse_raw switches off and restores. It is initialised from limits_, which
  // must therefore stay declared before it.
  int raw_depth_ = limits_.raw_depth;
  uint64_t held_ = 0;
  size_t at_ = 0;
  std::string problem_;
  size_t problem_at_ = 0;
};

}  // namespace

JsonValue JsonValue::integer(int64_t value) {
  JsonValue number;
  number.kind = Kind::number;
  number.text = std::to_string(value);
  return number;
}

// to_chars gives the shortest spelling that reads back as the same double, whatever the locale,
// and the buffer has room for it. 3.0 becomes "3", which as_integer accepts. The value must be
// finite, as JSON has no spelling for infinity or NaN.
JsonValue JsonValue::real(double value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  JsonValue number;
  number.kind = Kind::number;
  number.text.assign(text, end.ptr);
  return number;
}

JsonValue JsonValue::boolean(bool value) {
  JsonValue truth;
  truth.kind = Kind::boolean;
  truth.text = value ? "true" : "false";
  return truth;
}

JsonValue json_point(int64_t x, int64_t y) {
  JsonValue point = JsonValue::object();
  point.add("x", JsonValue::integer(x));
  point.add("y", JsonValue::integer(y));
  return point;
}

// Members are written in the order they were added, so building on json_point puts x and y before
// w and h.
JsonValue json_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  JsonValue rect = json_point(x, y);
  rect.add("w", JsonValue::integer(w));
  rect.add("h", JsonValue::integer(h));
  return rect;
}

JsonValue json_size(int64_t w, int64_t h) {
  JsonValue size = JsonValue::object();
  size.add("w", JsonValue::integer(w));
  size.add("h", JsonValue::integer(h));
  return size;
}

JsonValue JsonValue::string(std::string text) {
  JsonValue value;
  value.kind = Kind::string;
  value.text = std::move(text);
  return value;
}

JsonValue JsonValue::array() {
  JsonValue value;
  value.kind = Kind::array;
  return value;
}

// The text is not checked here; the caller must pass one complete JSON value, because append_value
// copies it straight into the output.
JsonValue JsonValue::raw(std::string text) {
  JsonValue value;
  value.kind = Kind::raw;
  value.text = std::move(text);
  return value;
}

JsonValue JsonValue::object() {
  JsonValue value;
  value.kind = Kind::object;
  return value;
}

// The returned reference lets a caller go on filling the new member. It holds only until the next
// add to the same object, which may move the members.
JsonValue& JsonValue::add(std::string key, JsonValue value) {
  members.push_back({std::move(key), std::move(value)});
  return members.back().value;
}

// A linear search in member order. The pointer leads into this object and ends with it, or with a
// later add.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::object)
    return nullptr;
  for (const auto& [name, value] : members) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

std::optional<int64_t> JsonValue::as_integer() const {
  // The spelling decides, not the value: "5.0" and "1e3" give nothing although both are whole
  // numbers.
  if (kind != Kind::number || text.find_first_of(".eE") != std::string::npos)
    return std::nullopt;
  // strtoll reports overflow only through errno and does not clear it on success, so an older
  // error would otherwise make a good number look out of range.
  errno = 0;
  char* end = nullptr;
  const long long number = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0')
    return std::nullopt;
  return number;
}

std::string json_text(const JsonValue& value, int broken_depth) {
  std::string out;
  append_value(value, 0, broken_depth, out);
  out.push_back('\n');
  return out;
}

// The earlier content of `value` is dropped first. On failure it may hold the part read so far, so
// callers must go by the result; `problem` is written only then.
bool parse_json(std::string_view text, JsonValue* value, std::string* problem,
                const JsonReadLimits& limits) {
  *value = JsonValue{};
  return Parser(text, limits).document(value, problem);
}
