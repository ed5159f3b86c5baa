#pragma once

/// Runs blurbex on its command line: options, then one or more container file names, each
/// handled in order (its description written beside it). Returns the exit status: 0 when every
/// description file was written, 1 when a container carried no description, -1 after the usage
/// text for a wrong command line and at the first fatal error, where the run stops. Prints
/// every message; never ends the process itself.
int run_blurbex(int argc, char** argv);
