// Fuzzes the XML layer as laminor drives it: a document parsed from the input bytes, then the
// catalogue built from it and the combination walk over it, in both code pages, with a composer
// that only consults the catalogue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "laminor/documents/catalogue.h"
#include "laminor/documents/output_format.h"
#include "laminor/documents/walk.h"
#include "laminor/models/document_model.h"
#include "xml/xml_document.h"

namespace {

void walk_once(const XmlDocument& document) {
  LayerSetCatalogue catalogue = build_catalogue(document);
  walk_combinations(document, [&catalogue](const WalkedCombination& walked) {
    if (output_name(walked, OutputFormat::bmp).empty())
      __builtin_trap();
    LayerSet* set = find_layer_set(catalogue, walked.parts.front().source);
    if (set == nullptr)
      return true;
    for (const std::string& name : walked.defaults)
      z_of(*set, name);
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An XmlError that nothing catches ends the programs through the crash reporter's _exit,
  // which the fuzzer cannot see as a crash: abort instead, so the input is kept.
  std::set_terminate([] { std::abort(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  for (CodePage page : {CodePage::cp932, CodePage::utf8}) {
    set_code_page(page);
    XmlParseFailure failure;
    std::unique_ptr<XmlDocument> document = XmlDocument::parse("fuzz.xml", content, &failure);
    if (document == nullptr) {
      if (failure.reason.empty())
        __builtin_trap();
      continue;
    }
    walk_once(*document);
  }
  return 0;
}
