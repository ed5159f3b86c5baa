/*
 * Builds the text describing one sheet: every frame becomes a JSON object filed under its name,
 * and the finished tree is turned into text at the end. Frame names must already have gone through
 * atlas_frame_name; the image name is converted here.
 */
#include "laminor/outputs/atlas_json.h"

#include <algorithm>

#include "common/version.h"
#include "general/json.h"
#include "laminor/documents/output_folder.h"
#include "laminor/outputs/manifest.h"

namespace {

JsonValue frame_json(const SheetFrame& frame) {
  const PixelRect& trim = frame.trim;
  JsonValue json = JsonValue::object();
  json.add("frame", json_rect(frame.x, frame.y, trim.w, trim.h));
  // The atlas plan gives a frame only a sheet and a corner, no turn.
  json.add("rotated", JsonValue::boolean(false));
  json.add("trimmed",
           JsonValue::boolean(trim.x != 0 || trim.y != 0 || trim.w != frame.source_width ||
                              trim.h != frame.source_height));
  json.add("spriteSourceSize", json_rect(trim.x, trim.y, trim.w, trim.h));
  json.add("sourceSize", json_size(frame.source_width, frame.source_height));
  // The origin is the picture's pixel (-left, -top); the anchor gives it as a fraction of the
  // picture's size.
  JsonValue anchor = JsonValue::object();
  // Left -30 and width 120 give 0.25; an origin outside the picture gives a value below 0 or above
  // 1. Both source sizes must be above 0.
  anchor.add("x", JsonValue::real(double(-frame.left) / frame.source_width));
  anchor.add("y", JsonValue::real(double(-frame.top) / frame.source_height));
  json.add("anchor", anchor);
  json.add("pivot", std::move(anchor));
  return json;
}

}  // namespace

std::string atlas_frame_name(const std::string& output_name) {
  const size_t folder = std::string(kOutputFolder).size() + 1;
  // The prefix is cut by length, not compared; the min keeps substr from throwing on a shorter
  // name, which becomes empty.
  std::string name = output_name.substr(std::min(folder, output_name.size()));
  const size_t dot = name.rfind('.');
  // A dot in a folder name starts no extension: "a.b/c" stays whole.
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos)
    name.erase(dot);
  bool replaced = false;
  return manifest_text(name, &replaced);
}

std::string sheet_json(const std::vector<SheetFrame>& frames, const std::string& image_name,
                       uint32_t width, uint32_t height) {
  JsonValue root = JsonValue::object();
  // Filled through this reference before meta joins the root.
  JsonValue& listed = root.add("frames", JsonValue::object());
  for (const SheetFrame& frame : frames)
    listed.add(frame.name, frame_json(frame));
  JsonValue meta = JsonValue::object();
  meta.add("app", JsonValue::string("laminor"));
  meta.add("version", JsonValue::string(kLaminorVersion));
  bool replaced = false;
  meta.add("image", JsonValue::string(manifest_text(image_name, &replaced)));
  meta.add("format", JsonValue::string("RGBA8888"));
  meta.add("size", json_size(width, height));
  meta.add("scale", JsonValue::string("1"));
  root.add("meta", std::move(meta));
  return json_text(root, 2);
}
