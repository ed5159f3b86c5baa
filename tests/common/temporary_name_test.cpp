#include "common/temporary_name.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/temp_folder.h"

namespace {

TEST(TemporaryNameTest, NameCarriesItsOwnerAndReadsBack) {
  const TemporaryOwner owner = {"build-host.example", "07b89832", 4026531836ull, 4242};
  // The host comes last in the name and holds a hyphen itself, so reading back must not cut
  // "build-host.example" at that hyphen.
  const std::string name = temporary_file_name(owner, 17);
  EXPECT_EQ(name, ".partial-4242-17-07b89832-4026531836-build-host.example.tmp");
  TemporaryOwner read;
  ASSERT_TRUE(read_temporary_file_name(name, &read));
  EXPECT_EQ(read.host, owner.host);
  EXPECT_EQ(read.boot, owner.boot);
  EXPECT_EQ(read.pid_namespace, owner.pid_namespace);
  EXPECT_EQ(read.pid, owner.pid);

  // This process's own names read back as this process.
  const TemporaryOwner self = this_process_owner();
  EXPECT_EQ(self.pid, static_cast<long>(getpid()));
  ASSERT_TRUE(read_temporary_file_name(temporary_file_name(self, 0), &read));
  EXPECT_EQ(read.host, self.host);
  EXPECT_EQ(read.pid, self.pid);
}

TEST(TemporaryNameTest, OtherNamesAreNotTemporaryFiles) {
  const char* kNames[] = {
      ".partial-123-4.tmp",                        // The earlier shape: no host, boot or namespace.
      ".partial--4-0a0b0c0d-77-host.tmp",          // No process id.
      ".partial-12x-4-0a0b0c0d-77-host.tmp",       // A process id that is not a number.
      ".partial-0-4-0a0b0c0d-77-host.tmp",         // Process id 0.
      ".partial-12-4-0a0b0c0d-77-host.txt",        // Another suffix.
      "partial-12-4-0a0b0c0d-77-host.tmp",         // Not hidden.
      ".partial-12-4-0a0b0c0d-host.tmp",           // No namespace.
      ".partial-12-4-0a0b0c0d-77-ho st.tmp",       // A host name character no host name holds.
      ".partial-99999999999-4-0a0b0c0d-77-h.tmp",  // A process id beyond any.
  };
  for (const char* name : kNames) {
    TemporaryOwner owner;
    EXPECT_FALSE(read_temporary_file_name(name, &owner)) << name;
  }
}

// These two probes ignore the process id, so a row's outcome never depends on which processes
// happen to run.
bool always_alive(long) {
  return true;
}
bool never_alive(long) {
  return false;
}

TEST(TemporaryNameTest, OnlyThisHostsLeftoversOfGoneProcessesAreRemovable) {
  const TemporaryOwner self = {"here", "aaaaaaaa", 100, 50};
  struct Case {
    const char* what;
    TemporaryOwner file;
    bool (*alive)(long);
    bool removable;
  };
  // Rows pair the probe with the answer it must not decide. After another boot, process id 7 may
  // belong to a new process, so always_alive still gives true; in namespace 101 the same number
  // means a different process, so never_alive still gives false.
  const Case kCases[] = {
      {"this boot, process gone", {"here", "aaaaaaaa", 100, 7}, never_alive, true},
      {"this boot, process alive", {"here", "aaaaaaaa", 100, 7}, always_alive, false},
      {"this process itself", {"here", "aaaaaaaa", 100, 50}, never_alive, false},
      {"an earlier boot, whatever lives now", {"here", "bbbbbbbb", 100, 7}, always_alive, true},
      {"an earlier boot's other namespace", {"here", "bbbbbbbb", 999, 7}, always_alive, true},
      {"another PID namespace", {"here", "aaaaaaaa", 101, 7}, never_alive, false},
      {"another host", {"there", "aaaaaaaa", 100, 7}, never_alive, false},
      {"another host, another boot", {"there", "bbbbbbbb", 100, 7}, never_alive, false},
      {"a file that knows no boot", {"here", "", 100, 7}, never_alive, false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(is_removable_leftover(c.file, self, c.alive), c.removable) << c.what;

  // A process that does not know itself removes nothing.
  const TemporaryOwner unknown_boot = {"here", "", 100, 50};
  // A bare comparison would find "" different from "aaaaaaaa" and take the file for one of an
  // earlier boot.
  EXPECT_FALSE(is_removable_leftover({"here", "aaaaaaaa", 100, 7}, unknown_boot, never_alive));
  const TemporaryOwner unknown_namespace = {"here", "aaaaaaaa", 0, 50};
  // Here both namespaces are 0, and below both hosts are empty: two unknown values that are equal
  // must not count as a match.
  EXPECT_FALSE(is_removable_leftover({"here", "aaaaaaaa", 0, 7}, unknown_namespace, never_alive));
  const TemporaryOwner no_host = {"", "aaaaaaaa", 100, 50};
  EXPECT_FALSE(is_removable_leftover({"", "aaaaaaaa", 100, 7}, no_host, never_alive));
}

// A folder is swept the first time it is passed; files made in it afterwards stay.
TEST(TemporaryNameTest, LeftoversAreRemovedOncePerFolder) {
  const TemporaryOwner self = this_process_owner();
  if (self.boot.empty() || self.pid_namespace == 0)
    GTEST_SKIP() << "no boot id or PID namespace to tell leftovers by";
  TempFolder folder;
  TemporaryOwner earlier_boot = self;
  // The second value is used only if this boot is itself "00000001", so the two boots always
  // differ.
  earlier_boot.boot = self.boot == "00000001" ? "00000002" : "00000001";
  TemporaryOwner elsewhere = self;
  elsewhere.host = "elsewhere";
  const std::string removable = temporary_file_name(earlier_boot, 1);
  const std::string kept = temporary_file_name(elsewhere, 1);
  const std::string mine = temporary_file_name(self, 1);
  for (const std::string& name : {removable, kept, mine})
    std::ofstream(folder.path() + "/" + name) << "bytes";
  // An O_PATH descriptor identifies the folder but can't be used to list its entries.
  UniqueFd fd(open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  remove_leftovers_once(fd.get());
  namespace fs = std::filesystem;
  EXPECT_FALSE(fs::exists(folder.path() + "/" + removable));
  EXPECT_TRUE(fs::exists(folder.path() + "/" + kept));
  EXPECT_TRUE(fs::exists(folder.path() + "/" + mine));
  // This is the very name the first call removed, so its survival comes from the folder having
  // been swept already, not from its owner.
  std::ofstream(folder.path() + "/" + removable) << "again";
  remove_leftovers_once(fd.get());
  EXPECT_TRUE(fs::exists(folder.path() + "/" + removable));
}

}  // namespace
