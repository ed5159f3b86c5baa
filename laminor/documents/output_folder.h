#pragma once

#include <string>

#include "common/report.h"

/// The folder, under the current working directory, that every composite picture is written
/// into.
inline constexpr char kOutputFolder[] = "merged";

/// Writes `bytes` as the file `path`, which must stay inside the output folder, atomically
/// (a new file with read and write permission less the umask), unless the file there already
/// holds exactly these bytes; false with the failure line in `report`.
bool write_output_folder_file(const std::string& path, const std::string& bytes, Report* report);
