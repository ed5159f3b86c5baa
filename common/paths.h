#pragma once

#include <string>

/// The path without the extension of its last component ("layers/body.png" gives
/// "layers/body"). Plain byte search for the separators and the dot.
std::string path_stem(const std::string& path);

/// The description file beside a layer source or a container: path_stem of `path` followed by
/// "+description.txt". blurbex writes it for a container and laminor reads it for a layer of the
/// same stem.
std::string description_file_name(const std::string& path);

/// The last path component; the whole path when it holds no separator (double-byte aware).
std::string path_filename(const std::string& path);

/// Everything up to and including the last separator, or "./" when there is none.
std::string path_directory(const std::string& path);

/// The extension of the last component from its last dot on ("x.tar.gz" gives ".gz"), or empty.
std::string path_extension(const std::string& path);

/// The path in the form the kernel takes: every backslash that is not the second byte of a
/// double-byte character becomes a slash.
std::string kernel_path(const std::string& path);

/// Creates every directory named by a prefix of `path` that ends at a separator ("out/a/b"
/// creates "out" and "out/a"). Errors are ignored; a path of 4096 bytes or more creates nothing.
void make_directories(const std::string& path);
