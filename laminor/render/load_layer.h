#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/dir_search.h"
#include "common/report.h"
#include "image/image.h"

/// Loads the layer named by `source`: reads the hot-spot from "<stem>+description.txt", loads
/// the picture found for "<stem>.png", places it so that its hot-spot lies on the layer-space
/// origin and turns its colour into straight colour. Ends the process with a one-line message
/// when the description file cannot be opened or the picture cannot be loaded.
std::unique_ptr<Image> load_layer(const std::string& source);

/// How layers are loaded in a run.
struct LayerOptions {
  /// Folders searched in their kept listings, or null to read them at every search.
  DirectoryListings* listings = nullptr;
  /// The pictures hold straight colour already: they are not un-premultiplied.
  bool straight_alpha = false;
  /// Pictures taken as premultiplied are counted as they are read, to tell whether they look
  /// like straight colour (for the hints on a terminal).
  bool count_alpha = false;
};

/// A layer as loading it left it: the placed, straight picture, or none when loading failed,
/// and the lines loading printed (the picture library's, the failure line), which every use of
/// the layer prints again.
struct LoadedLayer {
  std::unique_ptr<Image> image;
  Report report;
  /// Counted (LayerOptions::count_alpha) and found to hold straight colour.
  bool looks_straight = false;
  /// Its description file has no "#hot-spot" line: it is placed by its top-left corner.
  bool unmarked = false;
};

/// load_layer's work without ending the process.
LoadedLayer load_layer_result(const std::string& source, const LayerOptions& options);

/// Makes `picture` (placed by its hot-spot) the layer's picture: with `options.count_alpha`
/// notes whether it looks like straight colour (counted as stored), then un-premultiplies it
/// unless the layers hold straight colour.
void adopt_layer_picture(std::unique_ptr<Image> picture, const LayerOptions& options,
                         LoadedLayer* layer);

/// The picture name of a layer source: "<stem>.png". Its description file is
/// description_file_name (common/paths.h).
std::string picture_name(const std::string& source);

/// A layer's hot-spot as its description file gives it, before any range check.
struct HotSpot {
  int64_t x = 0;
  int64_t y = 0;
  /// True when the file holds the marker line.
  bool marked = false;
};

/// Reads the hot-spot from a description file open on `stream`: the line after the first line
/// that is exactly "#hot-spot", split at ",", x from the first piece and y from the second (0
/// when missing); (0, 0) without a marker line. A UTF-8 byte-order mark at the very start of
/// the file is skipped. False, with errno set, on a read error.
bool read_hot_spot(FILE* stream, HotSpot* spot);

/// Reads the hot-spot of `source` from its description file (description_file_name): false
/// with the failure line, the one a load prints, in `report` when the file cannot be opened or
/// read.
bool read_layer_hot_spot(const std::string& source, HotSpot* spot, Report* report);

/// The layer-space offset at which a load places a picture whose hot-spot coordinate is
/// `coordinate`: minus it, saturated to the signed 32-bit range.
int32_t layer_offset(int64_t coordinate);
