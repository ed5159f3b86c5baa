#pragma once

/// Prints the printf-formatted message (one line, ending in a line feed) to standard error and
/// ends the process with exit status -1 through exit().
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
