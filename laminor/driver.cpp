#include "laminor/driver.h"

#include <cstdio>
#include <string>

#include "common/paths.h"
#include "laminor/catalogue.h"
#include "laminor/compose.h"
#include "laminor/walk.h"
#include "xml/xml_document.h"

namespace {

constexpr char kBanner[] =
    "laminor: composites layered character artwork into one BMP picture per combination in "
    "merged/\n";
constexpr char kUsage[] = "usage: %s <bs_define.xml> <bs_layer_files.xml>\n";

// Shown when the program was started without even its own name.
constexpr char kProgramName[] = "laminor";

}  // namespace

int run_driver(int argc, char** argv) {
  if (argc != 3) {
    fputs(kBanner, stderr);
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName;
    fprintf(stderr, kUsage, program);
    return -1;
  }
  const std::string definition_path = argv[1];
  const std::string layer_list_path = argv[2];

  // The definition document is loaded first, so that when both are broken only it is reported.
  // Destruction runs in reverse: the catalogue, the layer list, then the definition.
  const XmlDocument definition(definition_path);
  const XmlDocument layer_list(layer_list_path);
  LayerSetCatalogue catalogue = build_catalogue(layer_list);
  make_directories("merged/");
  walk_combinations(definition, catalogue, compose_combination);
  return 0;
}
