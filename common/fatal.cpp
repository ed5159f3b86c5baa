/*
 * Prints a last message, then ends the process.
 */
#include "common/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  // Stack objects are not destroyed; the parent sees status 255.
  exit(-1);
}
