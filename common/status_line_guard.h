#pragma once

/// Notes whether a status line is shown on standard error now (the progress line of a run on
/// a terminal), so that a process that ends by a signal or a crash report erases it first.
void set_status_line_shown(bool shown);

/// Erases the status line when one is shown. Async-signal-safe: it calls only `write`.
void erase_status_line_if_shown();
