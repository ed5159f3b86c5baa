#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

/// The most entries an OpenRaster file may hold: far more than the layers of any painting.
inline constexpr uint64_t kMaxOraEntries = 4096;
/// The largest entry read, as its header declares it unpacked.
inline constexpr uint64_t kMaxOraEntryBytes = uint64_t{256} * 1024 * 1024;
/// The most that all entries together may unpack to, as their headers declare it.
inline constexpr uint64_t kMaxOraTotalBytes = uint64_t{2} * 1024 * 1024 * 1024;
/// An entry over kOraRatioFloor bytes that unpacks to more than this many times its packed size
/// is a zip bomb: the layers are PNG files, which packing hardly shrinks, and stack.xml is small.
inline constexpr uint64_t kMaxOraPackingRatio = 200;
inline constexpr uint64_t kOraRatioFloor = uint64_t{1} * 1024 * 1024;

/// One OpenRaster file (a zip archive) open for reading its entries by name. Opening checks the
/// whole directory: the number of entries, every name (none may climb out of the archive: no
/// absolute name, no ".." component, either separator), each declared size and all of them
/// together, and the packing ratio of each; reading an entry reads at most its declared size.
class OraArchive {
 public:
  /// Opens the file at `path` (narrow) and checks its directory; null with the line that says
  /// why (naming `path`, without a line feed) in `error`.
  static std::unique_ptr<OraArchive> open(const std::string& path, std::string* error);
  /// The same for the bytes of a file held in memory (which the caller keeps), named `path` in
  /// messages.
  static std::unique_ptr<OraArchive> open_bytes(const std::string& path,
                                                std::span<const uint8_t> bytes, std::string* error);
  ~OraArchive();
  OraArchive(const OraArchive&) = delete;
  OraArchive& operator=(const OraArchive&) = delete;

  /// True when an entry is named exactly `name`.
  bool has(const std::string& name) const;
  /// The bytes of the entry named `name` (stack.xml, or a layer's src as stack.xml writes it);
  /// false with the line that says why in `error` for a missing, encrypted, damaged or
  /// oversized entry.
  bool read(const std::string& name, std::vector<uint8_t>* bytes, std::string* error) const;

 private:
  OraArchive(std::string path, zip_t* zip) : path_(std::move(path)), zip_(zip) {}
  // Checks the directory of an archive just opened; null, the archive closed, on a fault.
  static std::unique_ptr<OraArchive> checked(const std::string& path, zip_t* zip,
                                             std::string* error);
  std::string path_;
  zip_t* zip_;
};

/// True when the entry name `name` climbs out of the archive: it is empty, starts with a
/// separator or a drive letter, or has a ".." component ('/' and '\' both separate).
bool entry_name_climbs(const std::string& name);
