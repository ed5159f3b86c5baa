#include "laminor/plan/build_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "laminor/layer_fixture.h"

namespace {

namespace fs = std::filesystem;

ino_t inode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

const char kHeader[] = "# laminor build log 3\noptions format=bmp\n";

FileIdentity identity(uint64_t inode, int64_t changed_seconds = 1700000000) {
  return FileIdentity{inode, 58, 1700000000, 5, changed_seconds, 999999999};
}

// Two pictures that share their documents, and a third whose names need escaping: a space, a
// line feed, a percent sign, CP932 bytes (including 0x5C and 0x7C as second bytes).
std::vector<BuildRecord> sample_records() {
  const InputFile definition{"bs_define.xml", identity(1)};
  const InputFile layers{"bs_layer_files.xml", identity(2)};
  return {
      {"merged/a+0.bmp",
       identity(10),
       "format=bmp straight-alpha=no",
       {definition, layers, {"p0+description.txt", identity(3)}, {"p0.png", identity(4)}}},
      {"merged/a+1.bmp", identity(11), "format=bmp straight-alpha=no", {definition, layers}},
      {"merged/x y\n%z\x95\x5C\x83\x7C.bmp",
       FileIdentity{12, 0, -5, 0, 0, 0},
       "format=png",
       {{"dir with space/\x95\x5C+description.txt", identity(5)}}},
  };
}

std::string log_of(const std::vector<BuildRecord>& records, const std::string& options) {
  std::string bytes = build_log_header(options);
  BuildLogWriter writer;
  for (const BuildRecord& record : records)
    bytes += writer.lines(record);
  return bytes;
}

TEST(BuildLogTest, RecordsReadBackAsTheyWereWritten) {
  const std::vector<BuildRecord> records = sample_records();
  const std::string bytes = log_of(records, "format=bmp straight-alpha=no");
  const BuildLogContents read = parse_build_log(bytes);
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.options, "format=bmp straight-alpha=no");
  EXPECT_EQ(read.damaged_line, 0u);
  EXPECT_EQ(read.whole_bytes, bytes.size());
  EXPECT_TRUE(read.compact);
  ASSERT_EQ(read.records.size(), 3u);
  for (const BuildRecord& record : records)
    EXPECT_EQ(read.records.at(record.output), record) << record.output;
  // The documents, shared by the first two pictures, are declared once: five files in all.
  EXPECT_EQ(read.next_file_id, 5u);
  // One record per line: the escaped names hold no separator.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2 + 5 + 3);
}

// A record of an output name that comes again later is replaced by it; lines appended by a
// second writer number their files after those of the log.
TEST(BuildLogTest, AppendedLinesFollowTheLog) {
  std::vector<BuildRecord> records = sample_records();
  std::string bytes = log_of({records[0]}, "format=bmp");
  const BuildLogContents first = parse_build_log(bytes);
  BuildRecord again = records[0];
  again.identity = identity(20);
  again.inputs[3] = {"p0.bmp", identity(21)};
  BuildLogWriter appender(first.next_file_id);
  bytes += appender.lines(again);
  const BuildLogContents read = parse_build_log(bytes);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records.at("merged/a+0.bmp"), again);
  EXPECT_EQ(read.damaged_line, 0u);
  EXPECT_FALSE(read.compact);  // Two records of one picture.
}

// A log cut anywhere reads cleanly: the records of its whole lines, nothing of a torn last
// line, and no line counted as damaged.
TEST(BuildLogTest, ATornLastRecordIsLeftOut) {
  const std::vector<BuildRecord> records = sample_records();
  const std::string bytes = log_of(records, "format=bmp");
  const std::string header = build_log_header("format=bmp");
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view cut(bytes.data(), length);
    const BuildLogContents read = parse_build_log(cut);
    EXPECT_EQ(read.found, length > header.find('\n'));
    EXPECT_EQ(read.damaged_line, 0u);
    EXPECT_EQ(read.compact, read.found && read.whole_bytes == length);  // Cut at a line end.
    EXPECT_LE(read.whole_bytes, length);
    EXPECT_EQ(cut.substr(0, read.whole_bytes).find_last_of('\n') + 1,
              read.found ? read.whole_bytes : 0);
    // Records come whole or not at all.
    for (const auto& [output, record] : read.records)
      EXPECT_EQ(record, *std::find_if(records.begin(), records.end(),
                                      [&](const BuildRecord& r) { return r.output == output; }));
  }
}

TEST(BuildLogTest, DamagedLinesAreLeftOut) {
  const char* kDamaged[] = {
      "",                                                       // An empty line.
      "picture",                                                // A record without fields.
      "picture merged/a.bmp 1 2 3 4 5",                         // An identity short of a field.
      "picture merged/a.bmp 1 2 3 4 5 6 o 0",                   // A file id that no line declares.
      "picture merged/a.bmp 1 2 3 1000000000 5 6 o",            // Nanoseconds of a whole second.
      "picture merged/a.bmp 1 2 3 4 5 6 o x",                   // An id that is no number.
      "picture merged/a.bmp 18446744073709551616 2 3 4 5 6 o",  // An inode past 64 bits.
      "picture merged/a.bmp 01 2 3 4 5 6 o",                    // A number with a leading zero.
      "picture merged/a.bmp -0 2 3 4 5 6 o",                    // A negative inode.
      "picture merged/a%2 1 2 3 4 5 6 o",                       // An escape cut short.
      "picture merged/a%zz.bmp 1 2 3 4 5 6 o",                  // An escape of no hex digits.
      "picture merged/a\t.bmp 1 2 3 4 5 6 o",  // A control byte that should be escaped.
      "picture merged/a.bmp  1 2 3 4 5 6 o",   // Two spaces: an empty field.
      "file 4294967296 p.png 1 2 3 4 5 6 7",   // A file id past 32 bits.
      "file 0 p.png 1 2 3 4 5 6",              // A declaration short of a field.
      "file 0 p.png 1 2 3 4 5 6 7 8",          // A declaration with a field too many.
      "options a b",                           // Options with a space.
      "# laminor build log 3",                 // The format line again.
      "pictures merged/a.bmp 1 2 3 4 5 6 o",   // An unknown kind of line.
  };
  for (const char* line : kDamaged) {
    SCOPED_TRACE(line);
    const std::string bytes =
        std::string(kHeader) + line + "\npicture merged/b.bmp 1 2 3 4 5 6 o\n";
    const BuildLogContents read = parse_build_log(bytes);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.damaged_line, 3u);
    // The good record after it is read.
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records.begin()->first, "merged/b.bmp");
  }
  // A line longer than the limit is damaged however it is made.
  const std::string bytes = std::string(kHeader) + "picture merged/a.bmp 1 2 3 4 5 6 o" +
                            std::string(1 << 20, ' ') + "\n";
  EXPECT_EQ(parse_build_log(bytes).damaged_line, 3u);
}

// What a log holds is bounded by what it declares, not by how often its records name it: one
// long path named by many records is held once, and a record whose inputs add up past the
// bound is damaged.
TEST(BuildLogTest, RecordsShareTheirDeclarationsWithinABound) {
  const std::string path(100000, 'p');
  std::string bytes = std::string(kHeader) + "file 0 " + path + " 1 2 3 4 5 6 7\n";
  for (int i = 0; i < 200; ++i)
    bytes += "picture merged/" + std::to_string(i) + ".bmp 1 2 3 4 5 6 o 0 0 0 0 0\n";
  // Eleven inputs of 100,000 bytes each: past the bound of one record.
  bytes += "picture merged/big.bmp 1 2 3 4 5 6 o 0 0 0 0 0 0 0 0 0 0 0\n";
  const BuildLogContents read = parse_build_log(bytes);
  ASSERT_EQ(read.records.size(), 200u);
  EXPECT_EQ(read.damaged_line, 4u + 200u);  // The line after the 200 records.
  const std::string& first = read.records.at("merged/0.bmp").inputs[0].path.text();
  EXPECT_EQ(first, path);
  for (const auto& [output, record] : read.records) {
    ASSERT_EQ(record.inputs.size(), 5u);
    for (const InputFile& input : record.inputs)
      EXPECT_EQ(&input.path.text(), &first) << output;  // The same text, not a copy.
  }
}

TEST(BuildLogTest, BytesThatAreNoLogAreNotFound) {
  // A log of format 2 (whose digests were CRC-32 and Adler-32) is of another version.
  for (const char* bytes : {"", "# laminor build log 4\n", "# laminor build log 1\n",
                            "# laminor build log 2\noptions format=bmp\n", "BM\0\0"}) {
    const BuildLogContents read = parse_build_log(bytes);
    EXPECT_FALSE(read.found) << bytes;
    EXPECT_TRUE(read.records.empty());
  }
}

TEST(BuildLogTest, LogsOfShardsMergeByTheLaterPicture) {
  BuildRecord older{"merged/a.bmp", identity(1, 100), "o", {}};
  BuildRecord newer{"merged/a.bmp", identity(2, 200), "o", {}};
  BuildRecord other{"merged/b.bmp", identity(3, 50), "p", {}};
  for (bool newer_first : {false, true}) {
    MergedBuildLogs merged;
    merge_build_log(parse_build_log(log_of({newer_first ? newer : older, other}, "o")), &merged);
    merge_build_log(parse_build_log(log_of({newer_first ? older : newer}, "p")), &merged);
    merge_build_log(BuildLogContents{}, &merged);  // No log: no options either.
    EXPECT_EQ(merged.options, (std::vector<std::string>{"o", "p"}));
    ASSERT_EQ(merged.records.size(), 2u);
    EXPECT_EQ(merged.records.at("merged/a.bmp"), newer);
  }
}

TEST(BuildLogTest, EveryShardFindsItsOwnLog) {
  EXPECT_EQ(build_log_path("merged", 1, 1), "merged/.laminor-log");
  EXPECT_EQ(build_log_path("merged", 3, 8), "merged/.laminor-log.3-of-8");
  ScratchFolder folder;
  for (const char* name : {".laminor-log", ".laminor-log.3-of-8", ".laminor-log.1-of-2",
                           ".laminor-log.x-of-2", ".laminor-log.1-of-", ".laminor-log~", "a.bmp"})
    write_file(std::string("merged/") + name, std::string(kHeader));
  EXPECT_EQ(build_log_paths("merged"),
            (std::vector<std::string>{"merged/.laminor-log", "merged/.laminor-log.1-of-2",
                                      "merged/.laminor-log.3-of-8"}));
}

// Reading never follows a link at the log's name nor reads past the limit; what it passes
// over it names.
TEST(BuildLogTest, ReadingRefusesWhatIsNoLog) {
  ScratchFolder folder;
  fs::create_directory("merged");
  Report report;
  EXPECT_FALSE(read_build_log("merged/.laminor-log", &report).found);
  EXPECT_TRUE(report.lines.empty());  // No log at all is said nothing of.

  write_file("elsewhere", std::string(kHeader));
  fs::create_symlink("../elsewhere", "merged/.laminor-log");
  EXPECT_FALSE(read_build_log("merged/.laminor-log", &report).found);
  fs::remove("merged/.laminor-log");

  write_file("merged/.laminor-log", std::string(kHeader));
  ASSERT_EQ(truncate("merged/.laminor-log", (off_t{1} << 30) + 1), 0);  // Sparse: cheap.
  EXPECT_FALSE(read_build_log("merged/.laminor-log", &report).found);

  write_file("merged/.laminor-log", std::string(kHeader) + "junk\n");
  EXPECT_TRUE(read_build_log("merged/.laminor-log", &report).found);
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[0].text,
            "merged/.laminor-log: warning: cannot read the build log (Too many levels of symbolic "
            "links)\n");
  EXPECT_EQ(report.lines[1].text,
            "merged/.laminor-log: warning: not a build log of at most 1 GiB; not used\n");
  EXPECT_EQ(report.lines[2].text,
            "merged/.laminor-log: warning: line 3 of the build log is damaged; its records are "
            "not used\n");
  EXPECT_FALSE(report.failed);
}

// The run's own log: appended to record by record (a torn last line cut off first), then
// rewritten with the records that `keep` accepts.
TEST(BuildLogTest, TheOwnLogIsAppendedToAndCompacted) {
  ScratchFolder folder;
  fs::create_directory("merged");
  const std::vector<BuildRecord> records = sample_records();
  const std::string path = "merged/.laminor-log";
  // A log from an earlier run with a torn last line.
  write_file(path, log_of({records[0]}, "old") + "picture merged/torn");
  Report report;
  {
    BuildLogFile log("merged", path, "new", read_build_log(path, &report));
    EXPECT_TRUE(log.append(records[1]));
    EXPECT_TRUE(log.append(records[2]));
    // What is appended is read back with the earlier record, and no damage.
    const BuildLogContents appended = read_build_log(path, &report);
    EXPECT_EQ(appended.options, "old");
    EXPECT_EQ(appended.records.size(), 3u);
    EXPECT_TRUE(report.lines.empty()) << report.lines[0].text;
    EXPECT_TRUE(
        log.compact([](const BuildRecord& r) { return r.output != "merged/a+1.bmp"; }, &report));
  }
  EXPECT_EQ(file_text(path), log_of({records[0], records[2]}, "new"));
  EXPECT_TRUE(report.lines.empty());

  // A run that appends nothing leaves a compact log of its options as it is; other options
  // rewrite it.
  const ino_t before = inode_of(path);
  BuildLogFile same("merged", path, "new", read_build_log(path, &report));
  EXPECT_TRUE(same.compact([](const BuildRecord&) { return true; }, &report));
  EXPECT_EQ(inode_of(path), before);
  BuildLogFile other("merged", path, "other", read_build_log(path, &report));
  EXPECT_TRUE(other.compact([](const BuildRecord&) { return true; }, &report));
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(file_text(path), log_of({records[0], records[2]}, "other"));

  // A link at the log's name is replaced by a new log, and what it points to is left alone.
  fs::remove(path);
  write_file("elsewhere", std::string("keep"));
  fs::create_symlink("../elsewhere", path);
  BuildLogFile fresh("merged", path, "o", read_build_log(path, &report));
  EXPECT_TRUE(fresh.append(records[1]));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(file_text(path), log_of({records[1]}, "o"));
  EXPECT_EQ(file_text("elsewhere"), "keep");
}

}  // namespace
