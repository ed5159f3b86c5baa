#pragma once

#include <map>
#include <string>

/// The failures a gallery shows, per output_key of a composite: its failure line.
using GalleryFailures = std::map<std::string, std::string>;

/// Where the run's shard `shard` of `shards` (1 of 1 for a whole run) keeps the failures it
/// met, below the output folder. Every shard keeps its own record, so that shards that run at
/// the same time never write one file; the page merges the records of one split.
std::string failure_record_path(unsigned shard, unsigned shards);

/// The failures held in the record at `path`; none when it is missing or unreadable. A record
/// is pairs of a key and a line, each ended by a zero byte (names never hold one); a record cut
/// short loses its last pair, and one over 64 MiB is not read.
GalleryFailures read_failure_record(const std::string& path);

/// The bytes of a record holding `failures`.
std::string failure_record_bytes(const GalleryFailures& failures);

/// The failures of a whole split: the record of `shard` as `own`, and every other shard's of
/// the same `shards` as it is on disk (an earlier shard's record wins over a later one's for
/// one key, which only records of different walks share).
GalleryFailures merged_failures(const GalleryFailures& own, unsigned shard, unsigned shards);
