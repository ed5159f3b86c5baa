#pragma once

/// Runs laminor-import on its command line: options, one or more OpenRaster files, then the
/// new set folder. Reads and checks every painting before it writes anything; then writes the
/// layers, their description files and both documents into the folder. Returns the exit
/// status: 0 when the set holds everything as painted, 1 when it was written with a warning
/// about something it keeps otherwise, -1 after the usage text for a wrong command line and
/// for a fatal error, when nothing is written. Prints every message; never ends the process.
int run_import(int argc, char** argv);
