#pragma once

#include <cstddef>
#include <cstdint>

/// What bounds how many combinations may wait to be put in place at once.
struct WindowLimits {
  unsigned jobs = 1;           ///< Worker threads.
  bool gallery = false;        ///< Each combination also holds its thumbnail.
  uint64_t descriptors = 0;    ///< Open descriptors the process may hold.
  uint64_t cleanup_slots = 0;  ///< Free entries among the files that a signal removes.
};

/// How many combinations may be planned but not yet put in place: a few per worker, and no
/// more than the descriptors and the cleanup slots hold. Each waiting combination holds one
/// descriptor and, where the file system has no nameless files, one cleanup slot for its
/// picture (two of each with the gallery); some of each are kept for everything else. At least
/// 1.
size_t pipeline_window(const WindowLimits& limits);

/// The descriptors of a run shared out: the window's (pipeline_window), and of what is left
/// beside the window, the workers and the descriptors kept back, half for the picture files
/// that probes keep open for their loads and the rest for threads that read or write files
/// beside the pipeline (the sheets' read-back and drawing, the check's workers), two each.
struct DescriptorShares {
  size_t window = 1;
  size_t kept_files = 0;  ///< At most the probes' own bound.
  unsigned readers = 1;   ///< At most `jobs`, at least 1.
};
DescriptorShares descriptor_shares(const WindowLimits& limits, size_t most_kept_files);

/// How many of `jobs` threads may each hold a worker's files open at once, with no pipeline
/// beside them (the check's workers) and the descriptors kept back for everything else: at
/// least 1.
unsigned reader_threads(uint64_t descriptors, unsigned jobs);
