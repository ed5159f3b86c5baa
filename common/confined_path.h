#pragma once

#include <string>

#include "common/file_io.h"

/// The folder that holds a path's final component, open, and that component's name.
struct ConfinedPath {
  UniqueFd folder;          ///< The folder (O_PATH).
  std::string name;         ///< The final component, never followed.
  std::string folder_path;  ///< The folder as the working directory sees it.
};

/// Opens the folder of `path` (narrow, either separator) into `where` and names the final
/// component. With an empty `beneath` the folder is opened as named. With a non-empty `beneath`
/// (a folder that `path` starts with, followed by a separator of either kind), `beneath` itself
/// is opened as named (it may be a link) and the rest of the folder part is resolved without
/// ever leaving it (`openat2` with `RESOLVE_BENEATH`, or, where that is refused, the same rule
/// walked component by component): a `..` that climbs above it, a path that does not start with
/// it, or a linked folder that leads outside (an absolute link, or a relative one that climbs
/// out) fails with EXDEV. A link to a folder that stays inside is followed. Returns 0, or the
/// errno of the failing step: EXDEV for a way out, EISDIR when `path` ends in a separator.
int resolve_confined_path(const std::string& path, const std::string& beneath, ConfinedPath* where);

/// Opens the folder `folder` once (following a link to it, as a path does) and from then on
/// starts every resolve_confined_path below it, and every open_path and stat_path of a path
/// that starts with it and a separator, from that descriptor: when the folder's name is later
/// made to lead elsewhere (the folder renamed, replaced by a link to another file system),
/// everything goes on in the folder that was opened. Call before other threads use paths; one
/// folder at a time. False, with nothing pinned, when it cannot be opened.
bool pin_confining_folder(const std::string& folder);

/// The pinned folder's descriptor and, in `rest`, the part of `kernel_path` (a path already in
/// the kernel's form) below it; -1 when the path does not start with the pinned folder.
int pinned_folder_of(const std::string& kernel_path, std::string* rest);

/// Makes the folders of `path` below `beneath` that are missing, as make_directories does
/// (every component up to the last separator; errors ignored), each one inside the folder
/// before it as resolve_confined_path resolves it: a linked folder that leads outside stops it,
/// and nothing is made outside `beneath`.
void make_confined_directories(const std::string& path, const std::string& beneath);

/// Test hook: with false, a path below a confining folder is resolved component by component,
/// as where `openat2` is refused. True (the default) uses `openat2` with `RESOLVE_BENEATH`.
void set_confined_openat2_enabled(bool enabled);
