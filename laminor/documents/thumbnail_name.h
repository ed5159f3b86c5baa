#pragma once

#include <string>

/// The folder inside merged/ that holds the gallery's thumbnails.
inline constexpr char kThumbnailFolder[] = "thumbnails";

/// Appends `byte` as "%" and two upper-case hex digits.
void append_percent(std::string* out, unsigned char byte);

/// The thumbnail's file name relative to merged/ for a composite's file name relative to
/// merged/: kThumbnailFolder, "/", the name without its extension and the thumbnail format's
/// extension (".png"). The name becomes
/// one component: "%", "/" and "\" (a backslash that is not the second byte of a double-byte
/// character) are written "%25", "%2F" and "%5C", so that names stay apart and no folder is
/// needed below the thumbnail folder. A component that would be longer than a file name may be
/// (255 bytes) is cut at a character boundary and ends in "~" and the FNV-1a 64 hash of the
/// whole picture name in 16 hex digits, before the extension.
std::string thumbnail_name(const std::string& picture_name);
