// The JSON values of the manifest: the text they are written as, and reading text back, with
// its faults refused.

#include "general/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonTest, ValuesAreWrittenAsJsonText) {
  JsonValue entry = JsonValue::object();
  entry.add("name", JsonValue::string("a\"b\\c\n\x01\xE3\x81\x82"));
  entry.add("x", JsonValue::integer(-12));
  entry.add("z", JsonValue{});
  entry.add("list", JsonValue::array());
  JsonValue top = JsonValue::object();
  top.add("entries", JsonValue::array()).items.push_back(std::move(entry));
  top.add("empty", JsonValue::object());
  // Written by hand: escapes for the quote, the backslash and control bytes; other UTF-8 as
  // it stands; depth 0 and 1 broken into lines, deeper values on one line.
  EXPECT_EQ(json_text(top),
            "{\n"
            "  \"entries\": [\n"
            "    {\"name\": \"a\\\"b\\\\c\\n\\u0001\xE3\x81\x82\", \"x\": -12, \"z\": null, "
            "\"list\": []}\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}\n");
  EXPECT_EQ(json_text(top, -1),
            "{\"entries\": [{\"name\": \"a\\\"b\\\\c\\n\\u0001\xE3\x81\x82\", \"x\": -12, \"z\": "
            "null, \"list\": []}], \"empty\": {}}\n");
}

TEST(JsonTest, TextIsReadBackAsItWasWritten) {
  const std::string text =
      " {\"a\": [1, -0, 2.5e+3, true, false, null, \"\\u00e9\\ud83d\\ude00\\/\\t\"], \"b\": {}} ";
  JsonValue value;
  std::string problem;
  ASSERT_TRUE(parse_json(text, &value, &problem)) << problem;
  const JsonValue* a = value.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 7u);
  EXPECT_EQ(a->items[0].as_integer(), 1);
  EXPECT_EQ(a->items[1].as_integer(), 0);
  EXPECT_EQ(a->items[2].as_integer(), std::nullopt);  // Not a whole number as written.
  EXPECT_EQ(a->items[2].text, "2.5e+3");
  EXPECT_EQ(a->items[3].kind, JsonValue::Kind::boolean);
  EXPECT_EQ(a->items[5].kind, JsonValue::Kind::null);
  // U+00E9, U+1F600 from a surrogate pair, "/" and a tab.
  EXPECT_EQ(a->items[6].text, "\xC3\xA9\xF0\x9F\x98\x80/\t");
  EXPECT_EQ(value.find("c"), nullptr);
  // What is written reads back to the same text.
  JsonValue again;
  ASSERT_TRUE(parse_json(json_text(value), &again, &problem)) << problem;
  EXPECT_EQ(json_text(again), json_text(value));
  EXPECT_EQ(JsonValue::integer(INT64_MIN).as_integer(), INT64_MIN);
  ASSERT_TRUE(parse_json("99999999999999999999", &again, &problem));
  EXPECT_EQ(again.as_integer(), std::nullopt);  // Past 64 bits.
}

// A reading holds no more than its limit, and the elements of arrays at the raw depth stay
// their text (checked all the same), which json_text writes back unchanged.
TEST(JsonTest, ReadingKeepsToItsLimits) {
  const std::string text = "{\"list\": [{\"a\": [1, 2]},  [3,4] , \"x\"], \"b\": {\"c\": [5]}}";
  JsonValue value;
  std::string problem;
  ASSERT_TRUE(parse_json(text, &value, &problem, JsonReadLimits{UINT64_MAX, 2})) << problem;
  const std::vector<JsonValue>& list = value.find("list")->items;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, JsonValue::Kind::raw);
  EXPECT_EQ(list[0].text, "{\"a\": [1, 2]}");
  EXPECT_EQ(list[1].text, "[3,4]");
  EXPECT_EQ(list[2].text, "\"x\"");
  EXPECT_EQ(value.find("b")->find("c")->items.at(0).kind, JsonValue::Kind::number);  // No array.
  EXPECT_EQ(json_text(value, -1),
            "{\"list\": [{\"a\": [1, 2]}, [3,4], \"x\"], \"b\": {\"c\": [5]}}\n");
  // A raw element is checked all the same.
  EXPECT_FALSE(parse_json("{\"list\": [{\"a\": [1 2]}]}", &value, &problem, {UINT64_MAX, 2}));
  EXPECT_EQ(problem, "at byte 19: an array lacks a comma or its closing bracket");
  // Many small values hold far more than their text: past the limit the text is refused.
  std::string many = "[";
  for (int i = 0; i < 10000; ++i)
    many += "{},";
  many += "{}]";
  EXPECT_TRUE(parse_json(many, &value, &problem, {uint64_t{2} << 20, -1})) << problem;
  EXPECT_FALSE(parse_json(many, &value, &problem, {uint64_t{1} << 19, -1}));
  EXPECT_NE(problem.find("the text holds more than this program reads"), std::string::npos);
}

TEST(JsonTest, BadTextIsRefusedWithWhereItWasMet) {
  const std::string deep(65, '[');
  const struct {
    std::string text;
    const char* problem;
  } kBadTexts[] = {
      {"", "at byte 0: the text ends where a value should be"},                  // Nothing at all.
      {"{\"a\": 1", "at byte 7: an object lacks a comma or its closing brace"},  // Cut short.
      {"[1 2]", "at byte 3: an array lacks a comma or its closing bracket"},
      {"{a: 1}", "at byte 1: an object member lacks its quoted name"},
      {"{\"a\" 1}", "at byte 5: an object member lacks its colon"},
      {"\"abc", "at byte 4: the text ends inside a string"},
      {"\"a\nb\"", "at byte 2: a string holds a control character"},
      {"\"\\x\"", "at byte 3: a string holds an unknown escape"},
      {"\"\\u12\"", "at byte 3: a \\u escape is cut short"},
      {"\"\\u12g4\"", "at byte 5: a \\u escape holds a byte that is no hex digit"},
      {"\"\\udc00\"", "at byte 7: a \\u escape is an unpaired surrogate"},
      {"\"\\ud800x\"", "at byte 7: a \\u escape is an unpaired surrogate"},
      {"\"\xC0\xAF\"", "at byte 1: a string holds bytes that are not UTF-8"},      // Overlong "/".
      {"\"\xED\xA0\x80\"", "at byte 1: a string holds bytes that are not UTF-8"},  // Surrogate.
      {"01", "at byte 1: text follows the value"},  // No leading zeros.
      {"-", "at byte 1: a number lacks its digits"},
      {"1.", "at byte 2: a number lacks its digits"},
      {"tru", "at byte 0: not a JSON value"},
      {"[1] x", "at byte 4: text follows the value"},
      {deep, "at byte 64: nested too deep"},
  };
  for (const auto& bad : kBadTexts) {
    JsonValue value;
    std::string problem;
    EXPECT_FALSE(parse_json(bad.text, &value, &problem)) << bad.text;
    EXPECT_EQ(problem, bad.problem) << bad.text;
  }
}

}  // namespace
