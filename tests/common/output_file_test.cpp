#include "common/output_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/confined_path.h"
#include "common/temp_folder.h"

namespace {

// Writes `chunks` to `path` through the atomic write and, on failure, prints its failure line
// and ends the process with status -1, as the programs' drivers do.
void write_or_end(const std::string& path, std::span<const OutputChunk> chunks) {
  const OutputResult result = write_file_atomically(path, chunks, 0666);
  if (result.ok())
    return;
  fputs(output_failure_line(path, result).c_str(), stderr);
  exit(-1);
}

// The ways an output file can be written: a nameless temporary file with openat2 confinement,
// and a hidden named one with the folder walked component by component, as where the file
// system or the kernel refuses the first.
struct WriteMode {
  const char* name;
  bool tmpfile;
  bool openat2;
};

void PrintTo(const WriteMode& mode, std::ostream* out) {
  *out << mode.name;
}

class OutputFileTest : public ::testing::TestWithParam<WriteMode> {
 protected:
  void SetUp() override {
    set_output_tmpfile_enabled(GetParam().tmpfile);
    set_confined_openat2_enabled(GetParam().openat2);
  }
  void TearDown() override {
    set_output_tmpfile_enabled(true);
    set_confined_openat2_enabled(true);
    set_output_chunk_hook(nullptr);
  }
  std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> entries(const std::string& folder = "") {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? root_ : folder))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempFolder folder_;
  const std::string& root_ = folder_.path();
};

TEST_P(OutputFileTest, WritesAllChunksAndReplacesAnExistingFile) {
  std::string path = root_ + "/out.bin";
  std::ofstream(path) << "old contents that are longer";
  const OutputChunk chunks[] = {{"head", 4}, {"", 0}, {"-tail", 5}};
  OutputResult result = write_file_atomically(path, chunks, 0600);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(contents(path), "head-tail");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});  // No temporary file is left.
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // The replaced file keeps its permission bits.

  const std::string fresh = root_ + "/fresh.bin";
  EXPECT_TRUE(write_file_atomically(fresh, chunks, 0600).ok());
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // A new file gets the mode asked for.
}

TEST_P(OutputFileTest, LinkAtTheTargetNameIsReplacedAndWhatItNamesIsUntouched) {
  const std::string victim = root_ + "/victim.bin";
  std::ofstream(victim) << "old";
  chmod(victim.c_str(), 0644);
  std::filesystem::create_directory(root_ + "/merged");
  for (const std::string& beneath : {std::string(), root_ + "/merged"}) {
    const std::string link = (beneath.empty() ? root_ : beneath) + "/link.bin";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const OutputChunk chunks[] = {{"new", 3}};
    EXPECT_TRUE(write_file_atomically(link, chunks, 0600, beneath).ok());
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // A new file, not the one the link named.
    EXPECT_EQ(contents(link), "new");
    EXPECT_EQ(contents(victim), "old");
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.bin", "merged", "victim.bin"}));
}

// How a path is resolved below its confining folder is resolve_confined_path's to test; here,
// that a write follows its answer: a file inside is written where it leads, and a way out is
// refused as such before anything is written.
TEST_P(OutputFileTest, WriteBelowTheConfiningFolderStaysInsideIt) {
  const std::string disk = root_ + "/disk";
  const std::string elsewhere = root_ + "/elsewhere";
  for (const char* folder : {"/disk", "/disk/a", "/elsewhere"})
    std::filesystem::create_directory(root_ + folder);
  ASSERT_EQ(symlink(disk.c_str(), (root_ + "/merged").c_str()), 0);
  ASSERT_EQ(symlink("a", (disk + "/alias").c_str()), 0);
  ASSERT_EQ(symlink("../elsewhere", (disk + "/up").c_str()), 0);
  const std::string merged = root_ + "/merged";

  struct Case {
    const char* rest;     // after "merged"
    const char* written;  // the file that appears in disk, or null for a way out
  };
  const Case cases[] = {
      {"/alias/x.bmp", "a/x.bmp"},
      {"/up/x.bmp", nullptr},
      {"\\..\\elsewhere\\x.bmp", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const std::string path = merged + c.rest;
    const OutputChunk chunks[] = {{"bmp", 3}};
    OutputResult result = write_file_atomically(path, chunks, 0666, merged);
    if (c.written == nullptr) {
      EXPECT_EQ(result.fault, OutputFault::outside);
      EXPECT_EQ(result.error, EXDEV);
      EXPECT_EQ(output_failure_line(path, result, merged),
                path + ": output name leads outside " + merged + "/\n");
      continue;
    }
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(contents(disk + "/" + c.written), "bmp");
    std::filesystem::remove(disk + "/" + c.written);
  }
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(entries(disk), (std::vector<std::string>{"a", "alias", "up"}));
  EXPECT_EQ(entries(disk + "/a"), std::vector<std::string>{});
}

TEST_P(OutputFileTest, FileThatMayNotBeWrittenIsRefusedAsItsOpenWouldBe) {
  // Root may write any file, so the writer runs as an unprivileged user when the test is root.
  const std::string path = root_ + "/locked.bin";
  std::ofstream(path) << "keep";
  chmod(path.c_str(), 0444);
  chmod(root_.c_str(), 0777);
  auto write_as_other_user = [&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(3);
    const OutputChunk chunks[] = {{"x", 1}};
    write_or_end(path, chunks);
  };
  EXPECT_EXIT(write_as_other_user(), ::testing::ExitedWithCode(255),
              "^Could not open " + path + " \\(Permission denied\\)\n$");
  EXPECT_EQ(contents(path), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"locked.bin"}));
}

TEST_P(OutputFileTest, MissingDirectoryIsAnOpenFailure) {
  const OutputChunk chunks[] = {{"x", 1}};
  OutputResult result = write_file_atomically(root_ + "/missing/out.bin", chunks, 0666);
  EXPECT_EQ(result.error, ENOENT);
  EXPECT_EQ(result.fault, OutputFault::open);
}

TEST_P(OutputFileTest, TargetThatIsADirectoryFailsAndLeavesNothingBehind) {
  std::filesystem::create_directory(root_ + "/taken");
  const OutputChunk chunks[] = {{"x", 1}};
  OutputResult result = write_file_atomically(root_ + "/taken", chunks, 0666);
  EXPECT_NE(result.error, 0);
  EXPECT_EQ(result.fault, OutputFault::open);
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_P(OutputFileTest, FullDiskIsReportedWithTheTargetPath) {
  // A write past RLIMIT_FSIZE fails the way a full disk does, part-way through the file. The
  // process ignores SIGXFSZ from the start, so the limit does not end it.
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  std::string path = root_ + "/big.bin";
  std::ofstream(path) << "previous";
  auto write_past_the_limit = [&] {
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string data(100000, 'z');
    const OutputChunk chunks[] = {{data.data(), data.size()}};
    write_or_end(path, chunks);
  };
  EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(255),
              "^Could not write " + path + " \\(File too large\\)\n$");
  EXPECT_EQ(contents(path), "previous");
  EXPECT_EQ(entries(), std::vector<std::string>{"big.bin"});
}

TEST_P(OutputFileTest, OpenFailureNamesTheTarget) {
  std::string path = root_ + "/missing/a_b.bmp";
  const OutputChunk chunks[] = {{"x", 1}};
  EXPECT_EXIT(write_or_end(path, chunks), ::testing::ExitedWithCode(255),
              "^Could not open " + path + " \\(No such file or directory\\)\n$");
}

TEST_P(OutputFileTest, PreparedFileAppearsOnlyWhenCommitted) {
  const std::string kept = root_ + "/kept.bin";
  const std::string dropped = root_ + "/dropped.bin";
  std::ofstream(kept) << "old";
  const OutputChunk chunks[] = {{"new", 3}};
  PreparedOutput first, second;
  ASSERT_TRUE(prepare_output_file(kept, chunks, 0666, "", &first).ok());
  ASSERT_TRUE(prepare_output_file(dropped, chunks, 0666, "", &second).ok());
  EXPECT_EQ(contents(kept), "old");
  // Named temporary files are hidden ones; nameless ones do not show at all.
  EXPECT_EQ(entries().size(), GetParam().tmpfile ? 1u : 3u);
  PreparedOutput moved = std::move(first);
  EXPECT_FALSE(first.pending());
  EXPECT_TRUE(commit_output_file(&moved).ok());
  EXPECT_FALSE(moved.pending());
  EXPECT_EQ(contents(kept), "new");
  second.discard();
  EXPECT_EQ(entries(), std::vector<std::string>{"kept.bin"});
}

TEST_P(OutputFileTest, CommitThatCannotReplaceTheTargetLeavesNothing) {
  // The target became a folder after its bytes were written: putting the file in place meets
  // what opening the target would, and the temporary file goes.
  const std::string path = root_ + "/late.bin";
  const OutputChunk chunks[] = {{"x", 1}};
  PreparedOutput prepared;
  ASSERT_TRUE(prepare_output_file(path, chunks, 0666, "", &prepared).ok());
  std::filesystem::create_directory(path);
  OutputResult result = commit_output_file(&prepared);
  EXPECT_EQ(result.error, EISDIR);
  EXPECT_EQ(result.fault, OutputFault::open);
  EXPECT_FALSE(prepared.pending());
  EXPECT_EQ(entries(), std::vector<std::string>{"late.bin"});
  EXPECT_EQ(entries(path), std::vector<std::string>{});
}

TEST_P(OutputFileTest, ThreadsPrepareAndOneThreadCommitsInOrder) {
  constexpr int kFiles = 64;
  std::vector<std::string> texts(kFiles);
  std::vector<PreparedOutput> prepared(kFiles);
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&, worker] {
      for (int i = worker; i < kFiles; i += 4) {
        texts[i] = "file " + std::to_string(i);
        const OutputChunk chunks[] = {{texts[i].data(), texts[i].size()}};
        EXPECT_TRUE(
            prepare_output_file(root_ + "/" + std::to_string(i), chunks, 0666, root_, &prepared[i])
                .ok());
      }
    });
  }
  for (std::thread& worker : workers)
    worker.join();
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(commit_output_file(&prepared[i]).ok());
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(contents(root_ + "/" + std::to_string(i)), texts[i]);
  EXPECT_EQ(entries().size(), static_cast<size_t>(kFiles));
}

// The write end of a pipe on which the writing child says it is part-way through its file.
int g_progress_pipe = -1;

void pause_after_first_chunk(size_t chunks_written) {
  if (chunks_written != 1)
    return;
  char byte = 'w';
  if (write(g_progress_pipe, &byte, 1) != 1)
    _exit(3);
  for (;;)
    pause();
}

TEST_P(OutputFileTest, SignalPartWayThroughRemovesTheTemporaryFile) {
  const std::string path = root_ + "/slow.bin";
  std::ofstream(path) << "previous";
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      g_progress_pipe = progress[1];
      set_output_chunk_hook(pause_after_first_chunk);
      std::string data(65536, 's');
      std::vector<OutputChunk> chunks(64, OutputChunk{data.data(), data.size()});
      write_or_end(path, chunks);
      _exit(0);
    }
    close(progress[1]);
    char byte = 0;
    EXPECT_EQ(read(progress[0], &byte, 1), 1);
    close(progress[0]);
    // Part-way through, a named temporary file sits beside the target.
    EXPECT_EQ(entries().size(), GetParam().tmpfile ? 1u : 2u);
    kill(child, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(entries(), std::vector<std::string>{"slow.bin"});
    EXPECT_EQ(contents(path), "previous");
  }
}

// Many threads write output files at once (named temporary files, or nameless ones given a
// hidden name when they are put in place) when a signal comes at a seeded moment: whatever each
// thread was doing, no temporary file is left behind.
TEST_P(OutputFileTest, SignalWhileManyThreadsWriteLeavesNoTemporaryFile) {
  std::mt19937 random(17);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (int cycle = 0; cycle < 12; ++cycle) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + ", cycle " + std::to_string(cycle));
      const auto delay = std::chrono::microseconds(200 + random() % 4000);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([this, t] {
            std::string data(4096 * (1 + t), 'x');
            const OutputChunk chunk{data.data(), data.size()};
            for (int n = 0;; ++n)
              write_file_atomically(root_ + "/f" + std::to_string(t) + "-" + std::to_string(n % 4),
                                    {&chunk, 1}, 0666);
          });
        }
        for (std::thread& thread : threads)
          thread.join();
        _exit(0);
      }
      std::this_thread::sleep_for(delay);
      kill(child, signal_number);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status));
      for (const std::string& name : entries())
        EXPECT_EQ(name.find(".partial-"), std::string::npos) << name << " was left behind";
      for (const std::string& name : entries())
        std::filesystem::remove(root_ + "/" + name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WriteModes, OutputFileTest,
                         ::testing::Values(WriteMode{"Nameless", true, true},
                                           WriteMode{"NamedWalked", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
