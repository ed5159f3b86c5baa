#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "import/layer_pixels.h"
#include "import/ora_stack.h"

/// The largest Photoshop file read: it is read whole into memory.
inline constexpr uint64_t kMaxPsdFileBytes = uint64_t{1} << 30;
/// The most that the pixels of all layers of one file together may take once decoded (RGBA, 8
/// bits per sample); each layer alone stays within the decoded-picture limit too.
inline constexpr uint64_t kMaxPsdDecodedBytes = uint64_t{1} << 30;
/// The most channels a layer record or the file's header may list (the format's own limit).
inline constexpr uint32_t kMaxPsdChannels = 56;

/// A Photoshop file as read: the canvas and its layer panel in the form the OpenRaster reader
/// gives (each layer's src is "#<n>", its index in `layers`; positions on the canvas), every
/// layer's pixels with its mask applied, and the merged image when the file holds one.
struct PsdPainting {
  OraStack stack;
  std::vector<LayerPixels> layers;
  bool has_merged = false;
  LayerPixels merged;  ///< the whole canvas, straight alpha (opaque when the file has no alpha)
};

/// True when `bytes` start with the signature of a Photoshop file ("8BPS").
bool is_psd(std::span<const uint8_t> bytes);

/// True when the file at `path` starts with the signature of a Photoshop file; false for any
/// other file and for one that cannot be read (the reader of that kind then says why).
bool file_is_psd(const std::string& path);

/// Reads the Photoshop file `bytes` (named `path` in messages): RGB at 8 bits per channel, its
/// layer records, their raw or PackBits channels, section dividers for groups and the merged
/// image. False with the line that says why in `error` for another colour mode, depth or a
/// large document (.psb), ZIP-compressed channels (naming the layer), and for any length, count
/// or bound that is damaged or past what this program decodes. What the import leaves out or
/// cannot keep is added to the stack's notes and warnings.
bool read_psd(const std::string& path, std::span<const uint8_t> bytes, PsdPainting* psd,
              std::string* error);

/// Reads the file at `path` whole (at most kMaxPsdFileBytes) and then as read_psd does.
bool read_psd_file(const std::string& path, PsdPainting* psd, std::string* error);
