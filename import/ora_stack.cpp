/*
 * Turns the text of stack.xml into a tree of StackEntry values placed on the canvas.
 * parse_ora_stack checks the root and the canvas sides first, then hands the one top stack to a
 * StackReader, whose read_children and read_entry call each other down the tree. Offsets add up on
 * the way down, while opacity and visibility stay as each element states them. The first fault
 * writes one line to the shared error string and unwinds the recursion as false, which may leave
 * the stack partly filled; an unknown element only leaves a note.
 */
#include "import/ora_stack.h"

#include <charconv>
#include <limits>
#include <memory>

#include "common/code_page.h"
#include "common/text.h"
#include "xml/xml_document.h"

namespace {

constexpr char kNormalBlend[] = "svg:src-over";
// Layer offsets and canvas sides beyond this are no painting's.
constexpr int64_t kMaxCoordinate = int64_t{1} << 30;

// Borrows path, stack and error for the length of one parse. The count in entries runs over the
// whole tree, so its limit holds for the file and not for each group.
struct StackReader {
  const std::string& path;
  OraStack* stack;
  std::string* error;
  size_t entries = 0;

  bool fail(long line, const std::string& what) {
    *error = format_string("%s: stack.xml line %ld: %s", path.c_str(), line, what.c_str());
    return false;
  }

  bool read_integer(const XmlNode& node, const char* name, int64_t* value, int64_t low,
                    int64_t high) {
    const std::string text = attribute_utf8(node, name);
    // Empty text gives 0 without the range test, even where low is 1, so a caller that needs a
    // positive number must look for 0 itself.
    if (text.empty()) {
      *value = 0;
      return true;
    }
    int64_t parsed = 0;
    const auto [end, result] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars stops at the first character that does not fit, so comparing end with the end of
    // the text refuses "12px" and "1.5".
    if (result != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
      return fail(element_line(node),
                  format_string("%s=\"%s\" is not a whole number from %lld to %lld", name,
                                utf8_to_narrow(text, '?').c_str(), static_cast<long long>(low),
                                static_cast<long long>(high)));
    *value = parsed;
    return true;
  }

  bool read_entry(const XmlNode& node, const std::string& parent_path, int64_t dx, int64_t dy,
                  int depth, StackEntry* entry) {
    const long line = element_line(node);
    if (++entries > kMaxStackEntries)
      return fail(line, format_string("more than %zu layers and groups", kMaxStackEntries));
    if (depth > kMaxStackDepth)
      return fail(line, format_string("groups nested more than %d deep", kMaxStackDepth));
    entry->group = element_name(node) == "stack";
    entry->line = line;
    entry->name = attribute_utf8(node, "name");
    entry->panel_path = parent_path.empty() ? entry->name : parent_path + " / " + entry->name;
    entry->src = attribute_utf8(node, "src");
    entry->composite_op = attribute_utf8(node, "composite-op");
    if (entry->composite_op.empty())
      entry->composite_op = kNormalBlend;
    entry->visible = attribute_utf8(node, "visibility") != "hidden";
    const std::string opacity = attribute_utf8(node, "opacity");
    if (!opacity.empty()) {
      double value = 0;
      const auto [end, result] =
          std::from_chars(opacity.data(), opacity.data() + opacity.size(), value);
      // The negated comparisons also refuse NaN, which from_chars reads from "nan" and which fails
      // every ordered comparison.
      if (result != std::errc() || end != opacity.data() + opacity.size() || !(value >= 0) ||
          !(value <= 1))
        return fail(line, format_string("opacity=\"%s\" is not a number from 0 to 1",
                                        utf8_to_narrow(opacity, '?').c_str()));
      entry->opacity = value;
    }
    int64_t x = 0;
    int64_t y = 0;
    if (!read_integer(node, "x", &x, -kMaxCoordinate, kMaxCoordinate) ||
        !read_integer(node, "y", &y, -kMaxCoordinate, kMaxCoordinate))
      return false;
    // A layer at x=5 in a group at x=10 under a top stack at x=100 lands at 115. With each offset
    // held to 2^30 and the depth limited, the sum stays far inside int64_t.
    entry->x = x + dx;
    entry->y = y + dy;
    if (!entry->group) {
      if (entry->src.empty())
        return fail(line, "a layer without src");
      return true;
    }
    return read_children(node, entry->panel_path, entry->x, entry->y, depth + 1, &entry->children);
  }

  bool read_children(const XmlNode& node, const std::string& panel_path, int64_t dx, int64_t dy,
                     int depth, std::vector<StackEntry>* children) {
    for (const XmlNode& child : select_nodes(node, "*")) {
      const std::string kind = element_name(child);
      if (kind != "stack" && kind != "layer") {
        stack->notes.push_back(
            format_string("%s: stack.xml line %ld: <%s> is not a layer or a group; left out",
                          path.c_str(), element_line(child), utf8_to_narrow(kind, '?').c_str()));
        continue;
      }
      // Built in place: read_entry adds only to the new entry's own children, so this vector does
      // not grow and back() stays valid during the call.
      children->emplace_back();
      if (!read_entry(child, panel_path, dx, dy, depth, &children->back()))
        return false;
    }
    return true;
  }
};

}  // namespace

bool parse_ora_stack(const std::string& path, const std::string& content, OraStack* stack,
                     std::string* error) {
  XmlParseFailure failure;
  const std::unique_ptr<XmlDocument> document =
      XmlDocument::parse(path + "/stack.xml", content, &failure);
  if (document == nullptr) {
    std::string reason = utf8_to_narrow(failure.reason, '?');
    while (!reason.empty() && reason.back() == '\n')
      reason.pop_back();
    *error = failure.line > 0 ? format_string("%s: stack.xml is not well-formed: line %d: %s",
                                              path.c_str(), failure.line, reason.c_str())
                              : format_string("%s: stack.xml is not well-formed: %s", path.c_str(),
                                              reason.c_str());
    return false;
  }
  StackReader reader{path, stack, error};
  const XmlNode root = document->document_element();
  if (element_name(root) != "image")
    return reader.fail(element_line(root), "the root element is not <image>");
  if (!reader.read_integer(root, "w", &stack->width, 1, kMaxCoordinate) ||
      !reader.read_integer(root, "h", &stack->height, 1, kMaxCoordinate))
    return false;
  // Catches the zeros that read_integer gives for absent sides; a written w="0" has already failed
  // its lower limit of 1.
  if (stack->width == 0 || stack->height == 0)
    return reader.fail(element_line(root), "the image has no w and h");
  const XmlNodeList tops = select_nodes(root, "stack");
  if (tops.size() != 1)
    return reader.fail(element_line(root), "the image holds no single <stack>");
  // The top stack makes no entry of its own: only its offset carries on, and its children start at
  // depth 1 with an empty panel path.
  int64_t x = 0;
  int64_t y = 0;
  if (!reader.read_integer(tops.front(), "x", &x, -kMaxCoordinate, kMaxCoordinate) ||
      !reader.read_integer(tops.front(), "y", &y, -kMaxCoordinate, kMaxCoordinate))
    return false;
  return reader.read_children(tops.front(), "", x, y, 1, &stack->children);
}
