/*
 * Reduces an output name to a comparable key by keeping its path components on a stack, and hashes
 * bytes with FNV-1a.
 */
#include "laminor/documents/output_key.h"

#include <vector>

#include "common/paths.h"
#include "common/text.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;

}  // namespace

std::string output_key(std::string_view output_name) {
  const std::string path = kernel_path(std::string(output_name));
  std::vector<std::string> kept;
  for (std::string& component : split_string(path, "/")) {
    if (component.empty() || component == ".")
      continue;
    // A ".." already kept cannot be cancelled: "../../a" stays as it is, while "a/../../b" becomes
    // "../b".
    if (component == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(component));
  }
  std::string key = path.starts_with('/') ? "/" : "";
  for (const std::string& component : kept)
    key += (key.empty() || key == "/" ? "" : "/") + component;
  return key;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = kFnvOffsetBasis;
  // Read as unsigned, so that a byte from 0x80 up is not sign-extended into the upper bits of the
  // hash.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}
