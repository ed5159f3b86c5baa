#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The path of the picture file to load for `name`: the name itself when it opens (or a
/// "+x" variant of it), else the first variant of its stem, else `name` unchanged. Sets the
/// offsets from a variant's name (0 and 0 when it carries none).
std::string resolve_source_path(const std::string& name, int32_t* offset_x, int32_t* offset_y);

/// The path (directory of `base` plus entry name) of the first file matching `base` + "+x*",
/// else `base` + ".*", or the empty string when neither matches. When both offset outputs are
/// given they are read from the found name's last "+x" with the format "+x%dy%d", and both
/// are set to 0 unless both numbers are read; nothing is set when no file matches.
std::string find_variant_file(const std::string& base, int32_t* offset_x = nullptr,
                              int32_t* offset_y = nullptr);

/// Reads the layer-space offsets from a variant file name: the text from its last "+x" read
/// with the format "+x%dy%d". Both offsets are set to 0 unless both numbers are read (a number
/// outside the 32-bit range counts as not read). Returns whether the name holds "+x".
bool read_variant_offsets(std::string_view file_name, int32_t* offset_x, int32_t* offset_y);
