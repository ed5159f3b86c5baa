#pragma once

#include <memory>
#include <string>
#include <vector>

#include "import/layer_pixels.h"
#include "import/ora_archive.h"
#include "import/ora_stack.h"
#include "import/set_plan.h"

/// One painting as read: its stack, and its archive (an OpenRaster file) or its layers' pixels
/// (a Photoshop file, whose layers' src is "#<index>").
struct Painting {
  std::unique_ptr<OraArchive> archive;
  OraStack stack;
  std::vector<LayerPixels> psd_layers;
};

/// Opens the OpenRaster or Photoshop file at `path` (told apart by its first bytes) and reads
/// its stack (read_painting_stack), or the whole Photoshop file; false with the line that says
/// why in `error`.
bool read_painting(const std::string& path, Painting* painting, std::string* error);

/// Reads the stack.xml of the painting's open archive (named `path` in messages): false with the
/// line in `error` when the file holds none, it is too large or not well-formed, or the canvas
/// is too large for this program.
bool read_painting_stack(const std::string& path, Painting* painting, std::string* error);

/// Where a layer's pixels lie once made, and what making them found.
struct LayerOutcome {
  LayerPixels pixels;
  bool outside = false;  ///< visible pixels past the canvas were cut off
  bool empty = false;    ///< no visible pixel: one transparent pixel stands for it
};

/// "<path>: layer "<panel path>" (stack.xml line N)", the start of every line about an entry.
std::string layer_where(const std::string& path, const StackEntry& entry);

/// The pixels of one planned layer: its picture in the file (a group's visible layers drawn
/// over each other from the bottom), cut at the canvas, its opacity and that of the groups above
/// it multiplied into alpha once, cut to its visible pixels. False with the line in `error` for
/// a src that climbs out of the file or is missing, or a picture that cannot be read.
bool make_layer(const std::vector<std::string>& paths, const std::vector<Painting>& paintings,
                const PlannedLayer& layer, LayerOutcome* outcome, std::string* error);
