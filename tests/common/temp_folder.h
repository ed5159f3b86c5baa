#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

/// A fresh folder under the test's temporary directory, removed with everything in it when the
/// object goes.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "laminor-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;  // What cannot be removed stays; a destructor must not throw.
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// A fresh folder that is the working directory while it exists; afterwards the previous
/// working directory is restored and the folder removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() : previous_(std::filesystem::current_path()) {
    if (!folder_.path().empty())
      std::filesystem::current_path(folder_.path());
  }
  ~ScratchFolder() { std::filesystem::current_path(previous_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return folder_.path(); }

 private:
  std::filesystem::path previous_;
  TempFolder folder_;  // Removed after the working directory is restored.
};

/// A fresh folder under /tmp that every user may enter (mode 0755), removed with everything in
/// it when the object goes: a test that runs a program as another user copies the program, and
/// what it reads, there, since that user may not reach the build folder (a clone in a private
/// folder, as under /root, is out of its reach).
class SharedFolder {
 public:
  SharedFolder() {
    std::string pattern = "/tmp/laminor-shared-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
      return;
    }
    path_ = pattern;
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
  }
  ~SharedFolder() {
    std::error_code ignored;  // What cannot be removed stays; a destructor must not throw.
    if (!path_.empty())
      std::filesystem::remove_all(path_, ignored);
  }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;

  /// Copies the file or folder `source` (with everything in it) into the folder under its own
  /// name, readable by every user, and every folder and runnable file in it also enterable or
  /// runnable by every user; gives the copy's path.
  std::string copy(const std::string& source) const {
    namespace fs = std::filesystem;
    const fs::path target = fs::path(path_) / fs::path(source).filename();
    fs::copy(source, target, fs::copy_options::recursive);
    open_to_everyone(target);
    if (fs::is_directory(target)) {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(target))
        open_to_everyone(entry.path());
    }
    return target.string();
  }

  const std::string& path() const { return path_; }

 private:
  static void open_to_everyone(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    fs::perms perms = fs::perms::group_read | fs::perms::others_read;
    if (fs::is_directory(path) ||
        (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none)
      perms |= fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(path, perms, fs::perm_options::add);
  }

  std::string path_;
};
