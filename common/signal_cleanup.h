#pragma once

#include <string>

/// Names of temporary files that SIGINT, SIGTERM and SIGHUP remove before the process ends by
/// that same signal (its default action, raised again). The handlers are installed during
/// static initialisation in every program that links this unit, except for a signal that the
/// process inherited as ignored (a run under nohup stays immune to SIGHUP). SIGXFSZ is ignored
/// there too, so that a write past the file-size limit fails with EFBIG instead of ending the
/// process. Safe to call from any thread.

/// Records `path` (as the working directory sees it) as a file to remove on one of those
/// signals, before the file is created. Returns the slot to hand to
/// unregister_temporary_file, or -1 with errno set: ENAMETOOLONG for a path the table cannot
/// hold, EMFILE when every slot is taken.
int register_temporary_file(const std::string& path);

/// How many files register_temporary_file can record now: the slots not taken.
int free_temporary_file_slots();

/// Forgets the file of `slot` (from register_temporary_file; -1 is ignored), once it is removed
/// or renamed.
void unregister_temporary_file(int slot);

/// Removes every file still recorded and forgets it. Async-signal-safe: it calls only
/// `unlink`, so a last-chance handler may call it too.
void remove_temporary_files();
