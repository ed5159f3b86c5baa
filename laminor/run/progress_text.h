#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// The columns a terminal gives `text`, narrow text in the code page in force: in CP932 a
/// double-byte character takes 2 and a half-width katakana 1; in UTF-8 an East Asian wide or
/// full-width character takes 2 and any other character 1. A byte that starts no valid
/// character takes 1. The count does not depend on the locale.
size_t display_columns(std::string_view text);

/// The progress line's text, "[done/total] percent rate left name", cut at a character boundary
/// so that it fills at most `width` display columns. A run of 0 combinations is 100% done;
/// without a rate (no time passed yet, or nothing done) the time left shows as "-:--", and past
/// an hour it shows as hours, minutes and seconds.
std::string progress_text(uint64_t done, uint64_t total, double seconds, std::string_view name,
                          size_t width);

/// A number of bytes as a person reads it: "3.2 GiB", "12.5 MiB" or "512 bytes".
std::string size_text(uint64_t bytes);
