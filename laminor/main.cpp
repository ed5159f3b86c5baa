/*
 * Chooses the code page from the locale, then runs the driver.
 */
#include "common/code_page.h"
#include "laminor/driver.h"

int main(int argc, char** argv) {
  select_code_page_from_locale();
  return run_driver(argc, argv);
}
