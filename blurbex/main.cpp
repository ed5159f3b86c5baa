// blurbex: writes the description text that an image container carries in its header record
// beside the container, as <stem>+description.txt.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "blurbex/container.h"
#include "blurbex/description.h"
#include "common/code_page.h"
#include "common/fatal.h"
#include "common/file_io.h"

namespace {

constexpr int kStatusWritten = 0;
constexpr int kStatusNoDescription = 1;
constexpr int kStatusUsage = -1;

}  // namespace

int main(int argc, char** argv) {
  select_code_page_from_locale();
  if (argc != 2) {
    fprintf(stderr, "blurbex: copies the description text out of an .eri image container\n");
    fprintf(stderr, "usage: %s <input.eri>\n", argc > 0 ? argv[0] : "blurbex");
    return kStatusUsage;
  }
  const std::string input = argv[1];
  int fd = open_path(input, O_RDONLY);
  if (fd < 0)
    fatal("Could not open %s (%s)\n", input.c_str(), error_text(errno));

  std::optional<std::vector<unsigned char>> description = scan_container(fd);
  if (!description) {
    close(fd);
    fprintf(stderr, "%s: no descript tag found\n", input.c_str());
    return kStatusNoDescription;
  }
  std::string text = description_text(*description);
  write_file(description_file_name(input), text.data(), text.size());
  close(fd);
  return kStatusWritten;
}
