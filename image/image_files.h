#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/dir_search.h"
#include "common/output_file.h"
#include "common/report.h"
#include "image/image.h"

/// The path of the picture file to load for `name`: the name itself when it opens (or a
/// "+x" variant of it), else the first variant of its stem, else `name` unchanged. Sets the
/// offsets from a variant's name (0 and 0 when it carries none).
/// With `listings`, folders are searched in their kept listings instead of being read again.
std::string resolve_source_path(const std::string& name, int32_t* offset_x, int32_t* offset_y,
                                DirectoryListings* listings = nullptr);

/// The path (directory of `base` plus entry name) of the first file matching `base` + "+x*",
/// else `base` + ".*", or the empty string when neither matches. When both offset outputs are
/// given they are read from the found name's last "+x" with the format "+x%dy%d", and both
/// are set to 0 unless both numbers are read; nothing is set when no file matches.
/// With `listings`, the folder is searched in its kept listing.
std::string find_variant_file(const std::string& base, int32_t* offset_x = nullptr,
                              int32_t* offset_y = nullptr, DirectoryListings* listings = nullptr);

/// Reads the layer-space offsets from a variant file name: the text from its last "+x" read
/// with the format "+x%dy%d". Both offsets are set to 0 unless both numbers are read (a number
/// outside the 32-bit range counts as not read). Returns whether the name holds "+x".
bool read_variant_offsets(std::string_view file_name, int32_t* offset_x, int32_t* offset_y);

/// Finds the picture file for `name` (resolve_source_path, with `listings` when given), opens
/// it and reads its first bytes: sets the record's name and offsets, and returns the file type
/// whose registered reader recognises those bytes ("unknown" when none does), or null with the
/// failure line in `report` when the file cannot be opened. With `file`, the open file is handed
/// over there (its position past the bytes read) instead of being closed.
const char* open_picture(const std::string& name, Image* image, DirectoryListings* listings,
                         Report* report, UniqueFd* file = nullptr);

/// True when a reader's record can be walked safely: each row holds its pixels, padded to a
/// multiple of 4 bytes, and the buffer holds exactly stride x height bytes. Otherwise false
/// with the failure line, naming the file, in `report`.
bool reader_delivered_whole_picture(const Image& image, Report* report);

/// The file type that an output name's lower-cased extension names: "bitmap" for ".bmp",
/// "png" for ".png", else "unknown".
const char* writer_file_type(const std::string& name);

/// Image::load's work without ending the process: the record, or null with the failure line in
/// `report`. The reader's library lines (libpng's) join `report` before it. With `listings`,
/// folders are searched in their kept listings. `flags` go to the reader (kReadUpToCanvasBytes
/// for a picture the run wrote itself).
std::unique_ptr<Image> load_image(const std::string& name, Report* report,
                                  DirectoryListings* listings = nullptr, uint32_t flags = 0);

/// Image::save's work without ending the process or touching the target: the picture's file
/// bytes go into a temporary file held by `prepared`, for commit_output_file. With a non-empty
/// `beneath`, the name must stay inside that folder. False with the failure line in `report`.
bool prepare_image(const Image& image, const std::string& name, const std::string& beneath,
                   PreparedOutput* prepared, Report* report);
