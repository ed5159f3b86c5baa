#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The file an output name reaches, as a key: two names reach one file exactly when their keys
/// are equal. The name is read lexically, as the kernel will resolve it below the working
/// directory, without looking at the disk: both separators are one (a backslash that is the
/// second byte of a double-byte character is no separator), empty and "." components are
/// dropped, and ".." takes back the component before it (a ".." with nothing before it stays,
/// as the start of the key; an absolute name keeps its leading "/"). Links are not resolved: a
/// linked folder inside the output folder and its target give different keys. Components are joined
/// with "/"; letter case counts. "merged//a/./b\c.bmp" and "merged/a/x/../b/c.bmp" both give
/// "merged/a/b/c.bmp".
std::string output_key(std::string_view output_name);

/// FNV-1a, 64 bits, of `bytes`: a hash that is the same in every build and on every machine,
/// for names derived from names.
uint64_t fnv1a_64(std::string_view bytes);
