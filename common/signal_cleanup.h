#pragma once

#include <signal.h>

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

/// Brackets the creation of the entry of a recorded name (the open that creates a temporary file,
/// the link that names one): on this thread the signals are held until end_temporary_creation,
/// and a handler that has begun waits for the creation to end before it removes the names, so
/// that no file is made after they are removed. False when a handler has begun: nothing may be
/// created then (the process is ending); the bracket is closed already. `saved` keeps the
/// thread's signal mask for end_temporary_creation.
bool begin_temporary_creation(sigset_t* saved);
void end_temporary_creation(const sigset_t* saved);

/// Removes every file still recorded and forgets it. Async-signal-safe: it calls only
/// `unlink`, so a last-chance handler may call it too.
void remove_temporary_files();
