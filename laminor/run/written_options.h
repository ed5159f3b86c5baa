#pragma once

#include <string>

#include "laminor/run/options.h"

/// The options of a run that change the bytes of the pictures it writes, as one line:
/// "format=bmp straight-alpha=no code-page=cp932" (the code page in force, chosen or not). The
/// build log keeps it with every picture, so that a picture written under other options is out
/// of date.
std::string written_options(const RunOptions& options);
