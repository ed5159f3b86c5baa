#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/file_io.h"
#include "common/report.h"
#include "laminor/render/load_layer.h"

/// What a layer is before its picture is decoded: where a load would place it and how large
/// its picture is, read from its description file and the header of its picture file.
struct LayerProbe {
  /// False when the description file or the picture cannot be opened or read, or the picture
  /// file is of no type the readers know; `report` then holds the line met. The probe prints
  /// nothing: a combination that uses the layer reports what loading it meets, in walk order.
  bool ok = false;
  /// The picture file found for the layer and the file type its first bytes name.
  std::string path;
  std::string file_type;
  /// The layer-space position of the picture's top-left pixel, as a load sets it.
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  /// The sides and pixel size the picture's header declares, as its reader takes them.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bytes_per_pixel = 0;
  /// Bytes of the decoded picture (rows padded to 4 bytes); 0 when the reader would refuse it
  /// as too large, or when the probe failed.
  uint64_t picture_bytes = 0;
  /// The description file has no "#hot-spot" line.
  bool unmarked = false;
  Report report;
};

/// A rectangle in layer space: its top-left pixel at (left, top), width by height pixels.
struct LayerBox {
  int64_t left = 0;
  int64_t top = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

/// The smallest rectangle that holds both.
LayerBox union_box(const LayerBox& a, const LayerBox& b);

/// Where the probed layer's picture lies in layer space.
LayerBox layer_box(const LayerProbe& probe);

/// Probes the layer named by `source` as load_layer_result finds its files (the description
/// file of the source, the picture found for "<stem>.png", in `options.listings` when given),
/// reading the description file and the first bytes of the picture file only. A picture whose
/// header cannot be read in full declares no pixels. With `file`, the picture file is handed
/// over there, still open, for the load.
LayerProbe probe_layer(const std::string& source, const LayerOptions& options,
                       UniqueFd* file = nullptr);

/// The run's probes, keyed by layer source name: each layer probed once, on the first request,
/// and kept for the run (files are taken as unchanged while it lasts). A probed layer's first
/// load goes through its probe, so that its files are read once: the probe's failure is the
/// load's, and the picture file the probe opened (up to `kept_files` of them at once, the run's
/// share of its descriptors) is decoded without being opened again. Safe to use from several
/// threads at once.
class LayerProbes {
 public:
  explicit LayerProbes(const LayerOptions& options, size_t kept_files = kKeptFiles)
      : options_(options), kept_limit_(std::min(kept_files, kKeptFiles)) {}
  LayerProbes(const LayerProbes&) = delete;
  LayerProbes& operator=(const LayerProbes&) = delete;

  /// Picture files kept open for their loads at most; past them, a load opens its file anew.
  static constexpr size_t kKeptFiles = 256;

  /// The probe of `source`: the kept one, or made now.
  std::shared_ptr<const LayerProbe> get(const std::string& source);

  /// The first load of a probed `source`, as load_layer_result gives it: its probe's failure,
  /// or its picture decoded from the file the probe kept open. None when `source` was not
  /// probed or its file is no longer kept: load_layer_result loads it then.
  std::optional<LoadedLayer> load(const std::string& source);

 private:
  struct Entry {
    std::shared_ptr<const LayerProbe> probe;
    UniqueFd file;  // the picture file, until its load takes it
  };

  const LayerOptions options_;
  const size_t kept_limit_;
  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Entry> probes_;
  size_t kept_files_ = 0;
};
