#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// The deepest nesting of groups read: deeper than any layer panel shows.
inline constexpr int kMaxStackDepth = 64;
/// The most layers and groups that one stack.xml may list.
inline constexpr size_t kMaxStackEntries = 4096;

/// One layer or group of an OpenRaster file's stack, as stack.xml lists it.
struct StackEntry {
  bool group = false;
  std::string name;  ///< UTF-8, as the painting program wrote it
  std::string src;   ///< a layer's entry in the file
  int64_t x = 0;     ///< where the layer's top-left pixel lies on the canvas (groups added in)
  int64_t y = 0;
  double opacity = 1;
  bool visible = true;
  std::string composite_op;  ///< "svg:src-over" when stack.xml names none
  long line = 0;             ///< the element's line in stack.xml
  /// What `line` counts, for messages: "stack.xml line", or "layer record" in a Photoshop file.
  const char* place = "stack.xml line";
  std::string panel_path;            ///< every name from the top of the panel down, joined by " / "
  std::vector<StackEntry> children;  ///< a group's layers and groups, top first
};

/// A parsed stack.xml: the canvas and the top-level layers and groups, top first.
struct OraStack {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<StackEntry> children;
  /// Lines about elements that were skipped (each naming the file, without a line feed).
  std::vector<std::string> notes;
  /// Lines about what the file holds that the set keeps otherwise (the same form).
  std::vector<std::string> warnings;
};

/// Reads the stack.xml text `content` of the OpenRaster file `path` (for messages): false with
/// the line that says why in `error` when it is not well-formed XML, its root is not `image`
/// with a positive `w` and `h`, a number cannot be read, or it nests or lists more than the
/// limits above.
bool parse_ora_stack(const std::string& path, const std::string& content, OraStack* stack,
                     std::string* error);
