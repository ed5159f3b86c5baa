/*
 * Joins the name=value pairs from written_option_values with single spaces, keeping their order.
 */
#include "laminor/run/written_options.h"

std::string written_options(const RunOptions& options) {
  std::string line;
  for (const WrittenOption& option : written_option_values(options)) {
    if (!line.empty())
      line += ' ';
    line += option.name + "=" + option.value;
  }
  return line;
}
