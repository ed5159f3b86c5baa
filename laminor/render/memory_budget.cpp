#include "laminor/render/memory_budget.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codecs/png_encoder.h"
#include "codecs/png_writer.h"
#include "codecs/raster.h"
#include "image/thumbnail.h"
#include "laminor/documents/output_format.h"

namespace {

// The canvas limits of compositing: pixel bytes (kMaxCanvasBytes) and side length. A canvas past
// them is refused before anything is allocated for it.
constexpr int64_t kMaxCanvasSide = INT32_MAX;
// What a thumbnail of a canvas of `box` takes besides the canvas: its picture and its scaling
// (thumbnail_bytes), and the PNG encoder's buffers for it at the longest side of 256 pixels.
constexpr uint32_t kThumbnailSide = 256;
uint64_t thumbnail_of_bytes(const LayerBox& box) {
  return thumbnail_bytes(static_cast<uint32_t>(std::min<uint64_t>(box.width, UINT32_MAX)),
                         static_cast<uint32_t>(std::min<uint64_t>(box.height, UINT32_MAX)),
                         kThumbnailSide) +
         png_encoder_bytes(kThumbnailSide, kThumbnailSide, 4,
                           png_encoding_for(PngCompression::fast, 4));
}

// Bytes of a canvas of `box` at `bytes_per_pixel`; 0 past the compositing limits.
uint64_t canvas_bytes(const LayerBox& box, uint32_t bytes_per_pixel) {
  if (box.width > kMaxCanvasSide || box.height > kMaxCanvasSide)
    return 0;
  const uint64_t total = row_stride(box.width, bytes_per_pixel) * box.height;
  return total > kMaxCanvasBytes ? 0 : total;
}

// Whether the writer writes the canvas's own rows, buffering nothing of the picture, as its
// format's row says.
bool writes_rows_in_place(const PictureWriter& writer) {
  const OutputFormatInfo* format = format_of_file_type(writer.file_type);
  return format != nullptr && format->facts.rows_in_place && writer.flags == 0;
}

// The bytes the writer holds for a canvas of `box`: the PNG encoder's buffers, or a copy of the
// canvas for the others.
uint64_t writer_bytes(const PictureWriter& writer, const LayerBox& box, uint32_t bytes_per_pixel,
                      uint64_t canvas_size) {
  if (strcmp(writer.file_type, "png") != 0 || canvas_size == 0)
    return canvas_size;
  const PngCompression compression =
      (writer.flags & kPngWriteSmallest) != 0 ? PngCompression::small : PngCompression::fast;
  return png_encoder_bytes(static_cast<uint32_t>(box.width), static_cast<uint32_t>(box.height),
                           bytes_per_pixel, png_encoding_for(compression, bytes_per_pixel));
}

}  // namespace

MemoryBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Grant& MemoryBudget::Grant::operator=(Grant&& other) noexcept {
  if (this == &other)
    return *this;
  if (budget_ != nullptr)
    budget_->release(bytes_);
  budget_ = std::exchange(other.budget_, nullptr);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

MemoryBudget::Grant::~Grant() {
  if (budget_ != nullptr)
    budget_->release(bytes_);
}

MemoryBudget::Grant MemoryBudget::acquire(uint64_t position, uint64_t bytes) {
  if (bytes == 0)
    return Grant();
  std::unique_lock<std::mutex> lock(mutex_);
  const auto waiting = waiting_.insert(position);
  changed_.wait(lock, [&] {
    const bool fits = holders_ == 0 || (bytes <= capacity_ && granted_ <= capacity_ - bytes);
    return waiting == waiting_.begin() && fits;
  });
  waiting_.erase(waiting);
  granted_ += bytes;
  ++holders_;
  high_water_ = std::max(high_water_, granted_);
  // The next one waiting may fit as well.
  changed_.notify_all();
  return Grant(this, bytes);
}

void MemoryBudget::release(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    granted_ -= bytes;
    --holders_;
  }
  changed_.notify_all();
}

uint64_t MemoryBudget::high_water() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return high_water_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

RenderStep budgeted_render_step(MemoryBudget* budget, RenderStep step) {
  return [budget, step = std::move(step)](const CombinationPlan& plan) {
    const MemoryBudget::Grant grant = budget->acquire(plan.walk_position, plan.render_bytes);
    return step(plan);
  };
}

uint64_t render_bytes(const CombinationPlan& plan, LayerProbes* probes) {
  if (!plan.stays_in_output_folder)
    return 0;
  const std::shared_ptr<const LayerProbe> part = probes->get(plan.part_source);
  if (!part->ok)
    return 0;
  // The canvas a composite grows to: the part's picture, then every layer, each growing it as
  // compositing does.
  LayerBox canvas = layer_box(*part);
  // Each distinct picture once: the layer cache shares a picture between its uses.
  std::set<std::string> loaded = {plan.part_source};
  uint64_t bytes = part->picture_bytes;
  for (const std::string& source : plan.layers) {
    const std::shared_ptr<const LayerProbe> layer = probes->get(source);
    if (!layer->ok)
      break;  // the load fails there, before the canvas is made
    if (loaded.insert(source).second)
      bytes += layer->picture_bytes;
    canvas = union_box(canvas, layer_box(*layer));
  }
  uint64_t canvas_size = canvas_bytes(canvas, part->bytes_per_pixel);
  bytes += canvas_size;
  // On a pose's canvas the composite is copied onto that canvas (widened to hold it) while the
  // composite is still held, and the writer and the thumbnail then take the pose's canvas.
  if (plan.canvas && canvas_size > 0) {
    canvas = union_box(*plan.canvas, canvas);
    canvas_size = canvas_bytes(canvas, part->bytes_per_pixel);
    bytes += canvas_size;
  }
  if (plan.write_picture && !writes_rows_in_place(plan.writer))
    bytes += writer_bytes(plan.writer, canvas, part->bytes_per_pixel, canvas_size);
  if (!plan.thumbnail_path.empty())
    bytes += thumbnail_of_bytes(canvas);
  return bytes;
}
