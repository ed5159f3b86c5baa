/*
 * Prepares the allocator and code page before the driver runs.
 */
#include "common/code_page.h"
#include "laminor/driver.h"
#include "laminor/run/machine_limits.h"

int main(int argc, char** argv) {
  tune_allocator();
  select_code_page_from_locale();
  return run_driver(argc, argv);
}
