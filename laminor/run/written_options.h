#pragma once

#include <string>

#include "laminor/run/options.h"

/// The options of a run that change the bytes of the pictures it writes, as the options table
/// marks them, in one line: "straight-alpha=no format=bmp png-level=- trim=no canvas=own". The
/// build log keeps it with every picture, so that a picture written under other options is out
/// of date.
std::string written_options(const RunOptions& options);
