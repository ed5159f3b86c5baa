#include "laminor/compose.h"

#include "common/fatal.h"

// Placeholder until compositing is built: the walk can already be run end to end.
void compose_combination(const std::string& output_name, const std::string&,
                         const std::vector<std::string>&, LayerSetCatalogue&) {
  fatal("%s: compositing is not built yet\n", output_name.c_str());
}
