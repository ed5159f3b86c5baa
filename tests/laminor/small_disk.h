#pragma once

// A small file system of its own under a folder, to fill in a test: a tmpfs, which only root
// may mount. Without root the test is skipped, except under CI (CI set), where it fails.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

/// A tmpfs of `size` (mount's words: "2m", "300k") on `folder` (made when missing) while the
/// object lives.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const std::string& size)
      : folder_(std::filesystem::absolute(folder).string()) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + size + ",mode=0777";
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_)
      error_ = strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_)
      umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

/// True when the tests may mount small disks: as root. Otherwise the test is failed under CI.
inline bool small_disks_available() {
  if (geteuid() == 0)
    return true;
  if (getenv("CI") != nullptr)
    ADD_FAILURE() << "a full disk is tested on a tmpfs, which needs root";
  return false;
}
