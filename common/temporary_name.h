#pragma once

#include <string>
#include <string_view>

/// Who made a hidden temporary file, as its name tells: the host, the boot, the PID namespace
/// and the process.
struct TemporaryOwner {
  std::string host;  ///< The host name, with characters a file name should not hold as "_".
  std::string boot;  ///< The first eight hex digits of the kernel's boot id.
  unsigned long long pid_namespace = 0;  ///< The inode number of the PID namespace.
  long pid = 0;                          ///< The process id, as the PID namespace numbers it.
};

/// This process: its host name, boot, PID namespace and process id, read when first asked for
/// (the process id at every call). An unknown boot or namespace is left empty or 0, and then no
/// leftover counts as this host's to remove.
TemporaryOwner this_process_owner();

/// The hidden name of a temporary file: ".partial-<pid>-<counter>-<boot>-<pid
/// namespace>-<host>.tmp".
std::string temporary_file_name(const TemporaryOwner& owner, unsigned counter);

/// Reads the owner from a name that temporary_file_name made; false for any other name.
bool read_temporary_file_name(std::string_view name, TemporaryOwner* owner);

/// True when a temporary file that `file` made is a leftover that `self` may remove: the same
/// host, and either another boot, or the same boot, the same PID namespace and a process other
/// than `self` that is gone (`alive` tells whether a process id is in use). Another host's file
/// (on a shared folder) and another PID namespace's are never removed, nor anything when `self`
/// does not know its boot or namespace.
bool is_removable_leftover(const TemporaryOwner& file, const TemporaryOwner& self,
                           bool (*alive)(long pid));

/// True when a process with this id exists (one this process may not signal included).
bool process_alive(long pid);

/// Removes the leftover temporary files (is_removable_leftover with process_alive) from the open
/// folder `folder_fd`, the first time a folder (by device and inode) is passed in this process;
/// later calls for it do nothing. Files that cannot be removed stay. Safe from any thread.
void remove_leftovers_once(int folder_fd);
