/*
 * Keeps the failures of each shard in a small file of its own and joins the files of one split
 * into a single map. failure_record_bytes and read_failure_record are the two halves of one format
 * and have to change together. merged_failures finds the other shards' files through
 * recorded_shards, which recognises them by the names failure_record_path gives.
 */
#include "laminor/outputs/gallery_failures.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>

#include "common/file_io.h"
#include "common/text.h"
#include "laminor/documents/output_folder.h"
#include "laminor/outputs/gallery.h"

namespace {

// 67108864 bytes, in off_t so that it compares with st_size without a conversion.
constexpr off_t kMaxRecordBytes = off_t{64} << 20;

}  // namespace

// Shard 2 of 3 gives a name ending in "failures-2-of-3". recorded_shards takes this form apart
// again, so both must change together.
std::string failure_record_path(unsigned shard, unsigned shards) {
  return format_string("%s/%s/failures-%u-of-%u", kOutputFolder, kThumbnailFolder, shard, shards);
}

GalleryFailures read_failure_record(const std::string& path) {
  GalleryFailures failures;
  UniqueFd fd(open_path(path, O_RDONLY));
  struct stat info;
  // The order matters: fstat runs only on a valid descriptor, and info is read only once fstat has
  // filled it.
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || info.st_size > kMaxRecordBytes)
    return failures;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  const ssize_t read = read_fully(fd.get(), bytes.data(), bytes.size());
  if (read < 0)
    return failures;
  // The file may have shrunk since fstat; the unread rest of the buffer is zero bytes, which would
  // otherwise parse as empty pairs.
  bytes.resize(static_cast<size_t>(read));
  for (size_t at = 0;;) {
    const size_t key_end = bytes.find('\0', at);
    // Without the test, npos + 1 would wrap to 0 and the search would start over at the front of
    // the record.
    const size_t line_end = key_end == std::string::npos ? key_end : bytes.find('\0', key_end + 1);
    if (line_end == std::string::npos)
      return failures;
    failures.emplace(bytes.substr(at, key_end - at),
                     bytes.substr(key_end + 1, line_end - key_end - 1));
    at = line_end + 1;
  }
}

// The map hands out its keys sorted, so equal failures give equal bytes.
std::string failure_record_bytes(const GalleryFailures& failures) {
  std::string bytes;
  for (const auto& [key, line] : failures) {
    bytes += key;
    bytes += '\0';
    bytes += line;
    bytes += '\0';
  }
  return bytes;
}

namespace {

// The shards other than `shard` of a split into `shards` whose records are on disk, in order.
std::set<unsigned> recorded_shards(unsigned shard, unsigned shards) {
  std::set<unsigned> found;
  const std::string suffix = format_string("-of-%u", shards);
  std::error_code error;
  const std::string folder = std::string(kOutputFolder) + "/" + kThumbnailFolder;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("failures-") || !name.ends_with(suffix))
      continue;
    // 9 is the length of "failures-". For "failures-2-of-3" the suffix takes 5 of the 15
    // characters, leaving "2".
    const std::string number = name.substr(9, name.size() - 9 - suffix.size());
    unsigned other = 0;
    // sscanf also accepts "02" or "2x", so the name is rebuilt from the number and must match
    // exactly; otherwise a stray file would stand for shard 2.
    if (sscanf(number.c_str(), "%u", &other) == 1 && other >= 1 && other <= shards &&
        other != shard && failure_record_path(other, shards).ends_with("/" + name))
      found.insert(other);
  }
  return found;
}

}  // namespace

// Goes in ascending shard order with `own` in its place: for shard 2 of 3 that is 1, own, 3. Both
// merge and emplace leave a key that is already there alone, so the earliest shard wins. The own
// record comes from the caller, as the file on disk may still be the older one.
GalleryFailures merged_failures(const GalleryFailures& own, unsigned shard, unsigned shards) {
  std::set<unsigned> others = recorded_shards(shard, shards);
  GalleryFailures merged;
  for (unsigned other : others) {
    if (other > shard)
      break;
    merged.merge(read_failure_record(failure_record_path(other, shards)));
  }
  for (const auto& [key, line] : own)
    merged.emplace(key, line);
  for (unsigned other : others) {
    if (other > shard)
      merged.merge(read_failure_record(failure_record_path(other, shards)));
  }
  return merged;
}
