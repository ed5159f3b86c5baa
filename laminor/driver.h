#pragma once

/// Runs laminor on its command line: loads the definition and layer list documents, builds the
/// layer-set catalogue, makes merged/ and composes every combination. Returns 0 when every
/// picture is written; -1 after the usage text for a wrong argument count. Any other failure
/// ends the process where it is met.
int run_driver(int argc, char** argv);
