// Whole runs of the blurbex program: its command line, messages, exit statuses and the
// description files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process_runner.h"
#include "common/temp_folder.h"
#include "common/terminal_runner.h"
#include "common/version.h"

namespace {

using Bytes = std::vector<unsigned char>;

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
  // Runs the program in the test's directory, with the file mode creation mask 022 unless
  // `options` name one, with `args` after the program name.
  ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {},
                    const char* locale = kShiftJisLocale) {
    options.working_directory = dir_;
    if (!options.umask)
      options.umask = 022;
    return run_process(BLURBEX_PATH, args, locale, options);
  }

  // A sparse file: `head` at its start, `tail` ending at `size`, zeros between.
  void write_sparse(const std::string& name, const Bytes& head, const Bytes& tail, off_t size) {
    write(name, head);
    const std::string path = dir_ + "/" + name;
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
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

TEST_F(BlurbexRun, NoContainerPrintsBannerAndUsageAndTouchesNothing) {
  write("a.eri", container_with("text"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--"}}) {
    ProcessResult result = run(args);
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
  ProcessResult result = run({"layer.eri"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(contents("layer+description.txt"), "#hot-spot\r\n120,45\r\n");
  struct stat info;
  ASSERT_EQ(stat(written.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // The replaced file keeps its permission bits.
  EXPECT_EQ(entries(), (std::set<std::string>{"layer.eri", "layer+description.txt"}));

  // A new description file gets read and write permission less the umask, whatever the umask.
  const struct {
    mode_t umask;
    mode_t mode;
  } kUmasks[] = {{022, 0644}, {002, 0664}, {077, 0600}, {0, 0666}};
  for (const auto& row : kUmasks) {
    SCOPED_TRACE(row.umask);
    ASSERT_EQ(unlink(written.c_str()), 0);
    ProcessOptions options;
    options.umask = row.umask;
    EXPECT_EQ(run({"layer.eri"}, options).status, 0);
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, row.mode);
  }
}

TEST_F(BlurbexRun, NoDescriptionGivesStatus1AndNoFile) {
  Bytes bytes(64, 'P');               // Preamble.
  put_record(bytes, "ImageFrm", 50);  // A record whose length reaches past the end.
  bytes.insert(bytes.end(), 20, 0);   // Only 20 of its 50 bytes.
  write("short.eri", bytes);
  ProcessResult result = run({"short.eri"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "short.eri: no descript tag found\n");
  EXPECT_EQ(entries(), std::set<std::string>{"short.eri"});
}

// On a terminal a control character in a file name is shown as \xHH; piped, it is as it is.
TEST_F(BlurbexRun, ControlCharactersInNamesReachATerminalShownNotObeyed) {
  const std::string input = dir_ + "/a\rb.eri";
  int status = 0;
  const std::string screen = run_on_terminal(BLURBEX_PATH, {input}, &status, kUtf8Locale);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(screen, "Could not open " + dir_ + "/a\\x0Db.eri (No such file or directory)\r\n");
  EXPECT_EQ(run({input}).err, "Could not open " + input + " (No such file or directory)\n");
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
    ProcessResult result = run({row.input});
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
    ProcessResult result = run({row.input});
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
  ProcessResult cut =
      run({"a.eri"}, {.file_size_limit = 8, .file_size_signal = FileSizeSignal::ignored});
  EXPECT_EQ(cut.status, 255);
  EXPECT_EQ(cut.err, "Could not write a+description.txt (File too large)\n");
  EXPECT_EQ(contents("a+description.txt"), "old");

  ProcessResult folder = run({"b.eri"});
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
  ProcessResult result = run({"huge.eri"}, {.cap_memory = true});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(contents("huge+description.txt"), "kept");
}

TEST_F(BlurbexRun, CommandLinesWithOptionsAndSeveralContainers) {
  write("a.eri", container_with("alpha"));
  write("b.eri", container_with("beta"));
  write("-", container_with("lone dash"));
  write("-c.eri", container_with("dash c"));
  Bytes none(64, 'P');              // Preamble.
  put_record(none, "Header  ", 0);  // An empty header record: no description.
  write("none.eri", none);
  Bytes big(64, 'P');                          // Preamble.
  put_record(big, "Header  ", 16 + 16777217);  // The header record.
  put_record(big, "descript", 16777217);       //   A description of 16 MiB + 1,
  put_text(big, "abc");                        //   3 bytes of its body.
  write("big.eri", big);
  const std::set<std::string> fixture = entries();
  const std::string usage = run({}).err;  // The banner and the usage line.
  ASSERT_NE(usage, "");

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::map<std::string, std::string> written;  // Description files and their text.
  } cases[] = {
      {{"--version"}, std::string("blurbex ") + kLaminorVersion + "\n", "", 0, {}},
      {{"--bogus", "a.eri"}, "", usage + "--bogus: unknown option\n", 255, {}},
      // The whole command line is read before any container is handled.
      {{"a.eri", "-x"}, "", usage + "-x: unknown option\n", 255, {}},
      {{"--code-page=sjis", "a.eri"},
       "",
       usage + "--code-page=sjis: the code page must be cp932 or utf-8\n",
       255,
       {}},
      {{"a.eri", "--code-page"},
       "",
       usage + "--code-page: needs a value (cp932 or utf-8)\n",
       255,
       {}},
      // The option's value may follow as the next argument.
      {{"--code-page", "utf-8", "a.eri"}, "", "", 0, {{"a+description.txt", "alpha"}}},
      // After --, every argument is a file name.
      {{"--", "-c.eri", "--version"},
       "",
       "Could not open --version (No such file or directory)\n",
       255,
       {{"-c+description.txt", "dash c"}}},
      // A lone - is a file name.
      {{"-"}, "", "", 0, {{"-+description.txt", "lone dash"}}},
      {{"a.eri", "none.eri", "b.eri"},
       "",
       "none.eri: no descript tag found\n",
       1,
       {{"a+description.txt", "alpha"}, {"b+description.txt", "beta"}}},
      // A fatal error stops the run at that container.
      {{"a.eri", "missing.eri", "b.eri"},
       "",
       "Could not open missing.eri (No such file or directory)\n",
       255,
       {{"a+description.txt", "alpha"}}},
      {{"none.eri", "big.eri", "a.eri"},
       "",
       "none.eri: no descript tag found\n"
       "big.eri: description too large (16777217 bytes, limit 16777216)\n",
       255,
       {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    ProcessResult result = run(row.args);
    EXPECT_EQ(result.out, row.out);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.status, row.status);
    std::set<std::string> expected = fixture;
    for (const auto& [name, text] : row.written) {
      expected.insert(name);
      EXPECT_EQ(contents(name), text) << name;
    }
    EXPECT_EQ(entries(), expected);
    for (const auto& [name, text] : row.written)
      std::filesystem::remove(dir_ + "/" + name);
  }
}

TEST_F(BlurbexRun, HelpExplainsEveryOptionOnStandardOutput) {
  write("a.eri", container_with("alpha"));
  ProcessResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind(std::string("usage: ") + BLURBEX_PATH + " ", 0), 0u) << help.out;
  for (const std::string option : {"-h, --help", "--version", "--code-page=PAGE", "--"}) {
    // A line of its own for the option, and an explanation after it.
    const std::string start = "\n  " + option + " ";
    size_t at = help.out.find(start);
    ASSERT_NE(at, std::string::npos) << option << " in\n" << help.out;
    size_t text = help.out.find_first_not_of(' ', at + start.size());
    ASSERT_NE(text, std::string::npos);
    EXPECT_NE(help.out[text], '\n') << option << " has no explanation";
  }
  ProcessResult short_help = run({"a.eri", "-h"});
  EXPECT_EQ(short_help.status, 0);
  EXPECT_EQ(short_help.out, help.out);
  EXPECT_EQ(entries(), std::set<std::string>{"a.eri"}) << "help handles no container";
}

TEST_F(BlurbexRun, TheDescriptionIsWrittenInTheCodePageOfTheLocaleOrTheOption) {
  // A UTF-16 description holding 花 (U+82B1).
  write("a.eri", container_with("\xFF\xFE\xB1\x82"));
  const std::string utf8 = "\xE8\x8A\xB1", cp932 = "\x89\xD4";
  const struct {
    const char* locale;
    std::vector<std::string> options;
    std::string text;
  } cases[] = {
      {kCLocale, {}, utf8},
      {kUtf8Locale, {}, utf8},
      {kShiftJisLocale, {}, cp932},
      {kCLocale, {"--code-page=cp932"}, cp932},
      {kUtf8Locale, {"--code-page=CP932"}, cp932},
      {kShiftJisLocale, {"--code-page=cp932"}, cp932},
      {kCLocale, {"--code-page=utf-8"}, utf8},
      {kUtf8Locale, {"--code-page", "utf-8"}, utf8},
      {kShiftJisLocale, {"--code-page=utf-8"}, utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.options));
    std::vector<std::string> args = c.options;
    args.push_back("a.eri");
    const ProcessResult result = run(args, {}, c.locale);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(contents("a+description.txt"), c.text);
  }
}

TEST_F(BlurbexRun, SpecialFilesAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir_ + "/pipe.eri").c_str(), 0600), 0);
  write("a.eri", container_with("alpha"));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"pipe.eri"}, "Could not open pipe.eri (not a regular file)\n"},    // A FIFO, no writer.
      {{"/dev/zero"}, "Could not open /dev/zero (not a regular file)\n"},  // Endless zeros.
      {{"/dev/urandom"}, "Could not open /dev/urandom (not a regular file)\n"},
      {{"pipe.eri", "a.eri"}, "Could not open pipe.eri (not a regular file)\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.args[0]);
    ProcessResult result = run(row.args, {.alarm_seconds = 20});
    EXPECT_EQ(result.status, 255) << "a run that the alarm ended has no exit status";
    EXPECT_EQ(result.err, row.err);
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"a.eri", "pipe.eri"}));
}

TEST_F(BlurbexRun, AHeaderRecordOf4GBInASparseFileIsWalkedInBoundedMemory) {
  const uint32_t body = 0xFFFFFFF0;          // The header record's declared body length.
  const off_t size = 64 + 16 + off_t{body};  // The file ends with that body.
  Bytes fills(64, 'P');                      // Preamble.
  put_record(fills, "Header  ", body);       // The header record.
  put_record(fills, "descript", body - 16);  //   A description that fills it, all zeros.
  write_sparse("fills.eri", fills, Bytes{}, size);

  Bytes behind(64, 'P');                           // Preamble.
  put_record(behind, "Header  ", body);            // The header record.
  put_record(behind, "ImgInfo ", body - 16 - 20);  //   A sub-record of nearly 4 GB, then
  Bytes last;                                      //   at the end of the file:
  put_record(last, "descript", 4);                 //   the description,
  put_text(last, "kept");                          //   its body.
  write_sparse("behind.eri", behind, last, size);

  // The header record, then 256 MiB of zeros: 16 Mi sub-records of length 0.
  Bytes zeros(64, 'P');                 // Preamble.
  put_record(zeros, "Header  ", body);  // The header record.
  write_sparse("zeros.eri", zeros, Bytes{}, 64 + 16 + (off_t{1} << 28));

  ProcessResult refused = run({"fills.eri"}, {.alarm_seconds = 60, .cap_memory = true});
  EXPECT_EQ(refused.status, 255);
  EXPECT_EQ(refused.err, "fills.eri: description too large (4294967264 bytes, limit 16777216)\n");
  ProcessResult found = run({"behind.eri"}, {.alarm_seconds = 60, .cap_memory = true});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.err, "");
  EXPECT_EQ(contents("behind+description.txt"), "kept");
  // A system call per sub-record would take far longer than the alarm allows.
  ProcessResult none = run({"zeros.eri"}, {.alarm_seconds = 20, .cap_memory = true});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "zeros.eri: no descript tag found\n");
}

// Passes only where the program itself ignores SIGXFSZ at start-up (the common library does):
// the run starts with the signal at its default action, which would end it without a message.
TEST_F(BlurbexRun, AFileSizeLimitOf0IsAFailedWriteNotASignal) {
  write("x.eri", container_with("text"));
  ProcessResult result =
      run({"x.eri"}, {.file_size_limit = 0, .file_size_signal = FileSizeSignal::fatal});
  EXPECT_EQ(result.status, 255) << "a run that SIGXFSZ ended has no exit status";
  EXPECT_EQ(result.err, "Could not write x+description.txt (File too large)\n");
  EXPECT_EQ(entries(), std::set<std::string>{"x.eri"}) << "no file is left";
}

}  // namespace
