#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/output_file.h"

/// UTF-16 text in the narrow code page, converted whole however long it is; every character
/// that the code page cannot hold becomes "+".
std::string wide_to_ansi(std::u16string_view text);

/// The text of a description as find_description returns it (the sub-record's body followed
/// by two zero bytes). A body starting FF FE is UTF-16LE after those two bytes, up to its
/// first zero unit or its last whole unit (an odd last byte is dropped), converted by
/// wide_to_ansi; any other body is narrow text up to its first zero byte.
std::string description_text(const std::vector<unsigned char>& description);

/// Writes the description file `path` holding exactly `text`, replacing an existing file only
/// once every byte is written. A new file gets read and write permission (0666 less the umask),
/// a replaced one keeps its permission bits; a link at `path` is replaced, never
/// followed. On failure returns the error, leaving no partial file and an existing file intact.
OutputResult write_description_file(const std::string& path, const std::string& text);
