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
