// blurbex: writes the description text that an image container carries in its header record
// beside the container, as <stem>+description.txt.
#include "blurbex/driver.h"
#include "common/code_page.h"

int main(int argc, char** argv) {
  select_code_page_from_locale();
  return run_blurbex(argc, argv);
}
