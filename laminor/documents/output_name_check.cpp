/*
 * Looks for a reason why a file could not be created, first in the length of each name component,
 * then in the state of its folder on disk, and returns the first one found.
 */
#include "laminor/documents/output_name_check.h"

#include <limits.h>
#include <sys/stat.h>

#include "common/paths.h"
#include "common/text.h"
#include "laminor/documents/output_folder.h"

std::string uncreatable_output_reason(const std::string& output_name) {
  const std::string name = kernel_path(output_name);
  size_t start = 0;
  // The last component has no separator after it: end becomes the name's size, so the next start
  // lies past it and the loop stops.
  for (size_t end; start <= name.size(); start = end + 1) {
    end = name.find('/', start);
    if (end == std::string::npos)
      end = name.size();
    if (end - start > NAME_MAX)
      return format_string(
          "a part of the name is %zu bytes long, longer than the file-name "
          "limit of %d",
          end - start, NAME_MAX);
  }
  const size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash);
  // The output folder itself may still be missing, since the run makes it, so it is accepted
  // without asking the disk.
  if (folder.empty() || kernel_path(folder) == kernel_path(kOutputFolder))
    return "";
  struct stat info;
  // kernel_path keeps every byte where it stands: the folder as the name spells it.
  const std::string spelt = output_name.substr(0, slash);
  if (stat(folder.c_str(), &info) != 0)
    return format_string("folder %s/ is not there, and a run makes no folder below %s/",
                         spelt.c_str(), kOutputFolder);
  // stat follows links, so a link to a folder passes.
  if (!S_ISDIR(info.st_mode))
    return format_string("%s is not a folder", spelt.c_str());
  return "";
}
