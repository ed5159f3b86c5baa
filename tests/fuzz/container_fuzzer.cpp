// Fuzzes the container scan: the top-level record walk, the walk over the header record's
// sub-records, and the conversion of the description text in both code pages.
#include <cstddef>
#include <cstdint>
#include <span>

#include "blurbex/container.h"
#include "blurbex/description.h"
#include "common/code_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScanResult scan = scan_container(std::span<const unsigned char>(data, size));
  if (scan.outcome == ScanOutcome::found) {
    set_code_page(CodePage::cp932);
    description_text(scan.description);
    set_code_page(CodePage::utf8);
    description_text(scan.description);
  }
  // The sub-record walk straight over the input, as if it were a header record body.
  find_description(data, size);
  return 0;
}
