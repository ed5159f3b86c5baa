// Whole runs of the blurbex program: its command line, messages, exit statuses and the
// description files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_folder.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct RunResult {
  int status = -1;  // The exit status, or -1 when the program did not exit normally.
  std::string out;
  std::string err;
};

// What a run is allowed: a file size limit (writes past it fail with EFBIG), and a cap on
// memory under which a 4 GB allocation fails.
struct Limits {
  rlim_t file_size = RLIM_INFINITY;
  bool cap_memory = false;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, got);
  return text;
}

// Appends container bytes field by field.
void put_record(Bytes& bytes, const char (&tag)[9], uint32_t length) {
  bytes.insert(bytes.end(), tag, tag + 8);  // The tag.
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<unsigned char>(length >> shift));  // The body length.
  bytes.insert(bytes.end(), 4, 0);                                 // 4 unread bytes.
}

void put_text(Bytes& bytes, std::string_view text) {
  bytes.insert(bytes.end(), text.begin(), text.end());
}

// A container whose header record holds only a description with the narrow `text`.
Bytes container_with(std::string_view text) {
  Bytes bytes(64, 'P');              // Preamble.
  put_record(bytes, "ImageFrm", 4);  // A record before the header.
  put_text(bytes, "data");           //   Its body.
  put_record(bytes, "Header  ", static_cast<uint32_t>(16 + text.size()));  // Header record.
  put_record(bytes, "descript", static_cast<uint32_t>(text.size()));       //   Description.
  put_text(bytes, text);                                                   //   Its body.
  return bytes;
}

class BlurbexRun : public ::testing::Test {
 protected:
  // Runs the program in the test's directory with `args` after the program name.
  RunResult run(const std::vector<std::string>& args, const Limits& limits = {}) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
      return {};
    pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      if (chdir(dir_.c_str()) != 0)
        _exit(120);
      umask(022);
      setenv("LC_ALL", "C", 1);
      signal(SIGXFSZ, SIG_IGN);  // A write past the file size limit then fails with EFBIG.
      if (limits.file_size != RLIM_INFINITY) {
        rlimit file_size{limits.file_size, limits.file_size};
        setrlimit(RLIMIT_FSIZE, &file_size);
      }
      if (limits.cap_memory)
        cap_memory();
      std::vector<char*> argv{const_cast<char*>(BLURBEX_PATH)};
      for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(BLURBEX_PATH, argv.data());
      _exit(121);
    }
    close(out[1]), close(err[1]);
    RunResult result;
    result.err = read_all(err[0]);
    result.out = read_all(out[0]);
    close(out[0]), close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
      result.status = WEXITSTATUS(status);
    return result;
  }

  // In the child: a 4 GB allocation fails. Under the address sanitizer, which reserves far
  // more address space than that, through its own allocation cap.
  static void cap_memory() {
#if defined(__SANITIZE_ADDRESS__)
    std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (options + ":max_allocation_size_mb=256").c_str(), 1);
#else
    rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
  }

  void write(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string contents(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every entry under the directory, with its path relative to it.
  std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      names.insert(std::filesystem::relative(entry.path(), dir_));
    return names;
  }

  TempFolder folder_;
  const std::string& dir_ = folder_.path();
};

TEST_F(BlurbexRun, AWrongArgumentCountPrintsBannerAndUsageAndTouchesNothing) {
  write("a.eri", container_with("text"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a.eri", "a.eri"}}) {
    RunResult result = run(args);
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.out, "");
    size_t banner_end = result.err.find('\n');
    ASSERT_NE(banner_end, std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(0, 8), "blurbex:") << "the banner names the tool";
    EXPECT_EQ(result.err.substr(banner_end + 1),
              std::string("usage: ") + BLURBEX_PATH + " <input.eri>\n");
    EXPECT_EQ(entries(), std::set<std::string>{"a.eri"});
  }
}

TEST_F(BlurbexRun, WritesTheDescriptionFileSilentlyAndReplacesAnOldOne) {
  write("layer.eri", container_with("#hot-spot\r\n120,45\r\n"));
  write("layer+description.txt", Bytes(100, 'o'));  // An older, longer description file.
  const std::string written = dir_ + "/layer+description.txt";
  ASSERT_EQ(chmod(written.c_str(), 0640), 0);
  RunResult result = run({"layer.eri"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(contents("layer+description.txt"), "#hot-spot\r\n120,45\r\n");
  struct stat info;
  ASSERT_EQ(stat(written.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // The replaced file keeps its permission bits.
  EXPECT_EQ(entries(), (std::set<std::string>{"layer.eri", "layer+description.txt"}));

  // A new description file gets read and write permission for its owner only.
  ASSERT_EQ(unlink(written.c_str()), 0);
  EXPECT_EQ(run({"layer.eri"}).status, 0);
  ASSERT_EQ(stat(written.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(BlurbexRun, NoDescriptionGivesStatus1AndNoFile) {
  Bytes bytes(64, 'P');               // Preamble.
  put_record(bytes, "ImageFrm", 50);  // A record whose length reaches past the end.
  bytes.insert(bytes.end(), 20, 0);   // Only 20 of its 50 bytes.
  write("short.eri", bytes);
  RunResult result = run({"short.eri"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "short.eri: no descript tag found\n");
  EXPECT_EQ(entries(), std::set<std::string>{"short.eri"});
}

TEST_F(BlurbexRun, AnInputThatCannotBeOpenedGivesStatusMinus1) {
  std::filesystem::create_directory(dir_ + "/folder.eri");
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"missing.eri", "Could not open missing.eri (No such file or directory)\n"},
      {"folder.eri", "Could not open folder.eri (not a regular file)\n"},
  };
  for (const Case& row : cases) {
    RunResult result = run({row.input});
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, row.message);
  }
  EXPECT_EQ(entries(), std::set<std::string>{"folder.eri"});
}

TEST_F(BlurbexRun, TheDescriptionFileIsNamedAfterTheInputsStem) {
  std::filesystem::create_directories(dir_ + "/dir.v1");
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"dir.v1/name.eri", "dir.v1/name+description.txt"},
      {"name", "name+description.txt"},
      {"dir.v1/name", "dir.v1/name+description.txt"},  // The dot of the folder is no extension.
      {"dir.v1\\back.eri", "dir.v1/back+description.txt"},  // A Windows separator.
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.input);
    std::string kernel_name = row.input;
    std::replace(kernel_name.begin(), kernel_name.end(), '\\', '/');
    write(kernel_name, container_with(row.input));
    RunResult result = run({row.input});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(contents(row.output), row.input);
  }
}

TEST_F(BlurbexRun, AFailedWriteLeavesNoPartialFileAndKeepsTheOldOne) {
  write("a.eri", container_with("a description of 33 bytes or more"));
  write("b.eri", container_with("anything"));
  write("a+description.txt", Bytes{'o', 'l', 'd'});
  std::filesystem::create_directory(dir_ + "/b+description.txt");  // The target is a folder.
  const std::set<std::string> before = entries();

  // Writes past 8 bytes fail: the first write is cut short, the next one fails.
  RunResult cut = run({"a.eri"}, Limits{.file_size = 8});
  EXPECT_EQ(cut.status, 255);
  EXPECT_EQ(cut.err, "Could not write a+description.txt (File too large)\n");
  EXPECT_EQ(contents("a+description.txt"), "old");

  RunResult folder = run({"b.eri"});
  EXPECT_EQ(folder.status, 255);
  EXPECT_EQ(folder.err, "Could not open b+description.txt (Is a directory)\n");

  EXPECT_EQ(entries(), before) << "no temporary file is left";
}

TEST_F(BlurbexRun, AHugeHeaderLengthInASmallFileAllocatesOnlyWhatTheFileHolds) {
  Bytes bytes(64, 'P');                       // Preamble.
  put_record(bytes, "Header  ", 0xFFFFFFFF);  // A header record of 4 GB.
  put_record(bytes, "descript", 4);           //   The description sub-record...
  put_text(bytes, "kept");                    //   ...and its body: all that the file holds.
  write("huge.eri", bytes);
  RunResult result = run({"huge.eri"}, Limits{.cap_memory = true});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(contents("huge+description.txt"), "kept");
}

}  // namespace
