// laminor-import: reads layered OpenRaster and Photoshop paintings into a new set of layers,
// description files and the two documents that laminor reads.
#include "common/code_page.h"
#include "import/driver.h"

int main(int argc, char** argv) {
  select_code_page_from_locale();
  return run_import(argc, argv);
}
