#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/// The largest "descript" sub-record body that the scan accepts, in bytes.
inline constexpr uint32_t kMaxDescriptionLength = 16 * 1024 * 1024;

/// What a scan of a container or of a header record body comes to.
enum class ScanOutcome {
  found,           ///< `description` holds the description.
  no_description,  ///< No "descript" sub-record lies wholly inside the header record's body.
  too_large,       ///< The "descript" sub-record declares more than kMaxDescriptionLength.
};

struct ScanResult {
  ScanOutcome outcome = ScanOutcome::no_description;
  /// found: the "descript" sub-record's body followed by two zero bytes.
  std::vector<unsigned char> description;
  /// too_large: the length that the "descript" sub-record declares.
  uint32_t declared_length = 0;
};

/// Walks the sub-records packed in a header record body of `length` bytes to the first
/// "descript" sub-record. No description when a sub-record's header or body reaches past the
/// end of `body` (the walk stops there); too_large when that sub-record declares more than
/// kMaxDescriptionLength bytes. Never reads outside `body`.
ScanResult find_description(const unsigned char* body, size_t length);

/// Scans the container open on `fd` from its current position: skips the preamble and every
/// record before the first "Header  " record, then walks that record's sub-records as
/// find_description does, reading their headers and the description body only and skipping
/// the other bodies. A body that the input holds only in part gives no description, and so
/// does an input that ends before the header record. Records are skipped by seeking (by
/// reading, for an input that cannot seek); nothing beyond the header record is read, and no
/// allocation exceeds kMaxDescriptionLength + 2 bytes or what the file holds. Never ends the
/// process.
ScanResult scan_container(int fd);

/// scan_container over container bytes held in memory.
ScanResult scan_container(std::span<const unsigned char> bytes);
