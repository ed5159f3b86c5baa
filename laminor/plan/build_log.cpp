/*
 * Reads, writes and merges build logs, text files that tell which inputs each picture was made of.
 * A log starts with a format line and an options line; file lines then declare inputs under ids,
 * and picture lines refer to those ids, so a declaration must come before its use. Parsing keeps
 * the last record of each output and notes how far whole lines reach. BuildLogFile appends from
 * that point, keeps failed lines for another try, and can replace the log with a compacted one.
 */
#include "laminor/plan/build_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "common/output_file.h"
#include "common/paths.h"
#include "common/text.h"

namespace {

// The first line of every build log: the format and its version.
constexpr std::string_view kFormatLine = "# laminor build log 3";
// The whole name of an unsharded log, and the start of a sharded one's.
constexpr std::string_view kLogName = ".laminor-log";

// A log larger than this is not read: a picture's record is a few hundred bytes.
constexpr uint64_t kMaxLogBytes = uint64_t{1} << 30;
// A line longer than this is damaged: a record holds a path of a few KiB at most per input.
constexpr size_t kMaxLineBytes = size_t{1} << 20;
// The largest id a file declaration may carry.
constexpr uint64_t kMaxFileId = 0xFFFFFFFFu;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Bytes that a field holds escaped as %XX: the separators (space, line feed), every other
// control byte, DEL and the escape byte itself. Everything else (CP932 and UTF-8 text
// included) stands as it is.
bool needs_escape(unsigned char byte) {
  return byte <= 0x20 || byte == 0x7F || byte == '%';
}

void append_escaped(std::string_view text, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(byte)) {
      out->push_back(c);
      continue;
    }
    // The high half of the byte comes first: a space, 0x20, becomes "%20", and the escape byte
    // itself, 0x25, becomes "%25".
    out->push_back('%');
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0xF]);
  }
}

// Small letters are refused, as append_escaped() writes capitals.
int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The text of an escaped field; false when it holds a byte that should have been escaped or
// an escape that is not %XX.
bool unescape(std::string_view field, std::string* text) {
  text->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte != '%') {
      if (needs_escape(byte))
        return false;
      text->push_back(field[i]);
      continue;
    }
    // Both digits must lie within the field: "%20" passes with i at 0 and size 3, while "%2" is
    // refused.
    if (i + 2 >= field.size())
      return false;
    const int high = hex_value(field[i + 1]);
    const int low = hex_value(field[i + 2]);
    if (high < 0 || low < 0)
      return false;
    text->push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

// A whole decimal number of at most `most`; no sign, no leading zero but for 0 itself.
bool read_unsigned(std::string_view field, uint64_t most, uint64_t* value) {
  if (field.empty() || (field.size() > 1 && field[0] == '0'))
    return false;
  uint64_t number = 0;
  for (const char c : field) {
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the number can neither pass the bound nor wrap. With a bound of
    // 255 and 25 read so far, a 5 passes (250 / 10 is 25) and a 6 does not (249 / 10 is 24). The
    // bound must be at least 9, or the subtraction could wrap.
    if (number > (most - digit) / 10)
      return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool read_signed(std::string_view field, int64_t* value) {
  const bool negative = !field.empty() && field[0] == '-';
  uint64_t magnitude = 0;
  // The negative range reaches one further, to 2^63. The sign is applied by unsigned subtraction
  // from 0, because negating that magnitude as a signed value would overflow. "-0" is refused, so
  // zero has one spelling.
  const uint64_t most = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!read_unsigned(negative ? field.substr(1) : field, most, &magnitude) ||
      (negative && magnitude == 0))
    return false;
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Gives at least one field, even for an empty line, so callers may read fields[0]. Two spaces in a
// row give an empty field between them. The views point into the line and must not outlive it.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  for (;;) {
    const size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos)
      return fields;
    at = space + 1;
  }
}

// The number of fields that append_identity() writes and read_identity() reads, in the same order.
// The field positions in file and picture lines are computed from it, so all of these change
// together.
constexpr size_t kIdentityFields = 6;

template <typename Number>
void append_number(Number number, std::string* out) {
  // The longest 64-bit numbers take 20 characters, sign included, so the conversion cannot run out
  // of room and its error is not looked at.
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
  out->append(digits, end.ptr);
}

void append_identity(const FileIdentity& identity, std::string* out) {
  append_number(identity.inode, out);
  out->push_back(' ');
  append_number(identity.size, out);
  for (const int64_t number : {identity.modified_seconds, identity.modified_nanoseconds,
                               identity.changed_seconds, identity.changed_nanoseconds}) {
    out->push_back(' ');
    append_number(number, out);
  }
}

// Accepts 0 to 999999999, without a sign.
bool read_nanoseconds(std::string_view field, int64_t* value) {
  uint64_t number = 0;
  if (!read_unsigned(field, kNanosecondsPerSecond - 1, &number))
    return false;
  *value = static_cast<int64_t>(number);
  return true;
}

// The identity held by the six fields from `fields[at]`.
bool read_identity(const std::vector<std::string_view>& fields, size_t at, FileIdentity* identity) {
  // The length is tested first, so that the fields after it can be indexed. On failure the
  // identity may be partly filled.
  return at + kIdentityFields <= fields.size() &&
         read_unsigned(fields[at], UINT64_MAX, &identity->inode) &&
         read_unsigned(fields[at + 1], UINT64_MAX, &identity->size) &&
         read_signed(fields[at + 2], &identity->modified_seconds) &&
         read_nanoseconds(fields[at + 3], &identity->modified_nanoseconds) &&
         read_signed(fields[at + 4], &identity->changed_seconds) &&
         read_nanoseconds(fields[at + 5], &identity->changed_nanoseconds);
}

// What the lines read so far hold.
struct ParseState {
  BuildLogContents* contents;
  std::unordered_map<uint64_t, InputFile> files;  // per declared id
  uint64_t held = 0;  // what the records and declarations hold, counted as the bounds count it
};

// What one input of a record counts for against the bounds.
uint64_t input_bytes(const InputFile& file) {
  return sizeof(InputFile) + file.path.text().size();
}

// What a record holds beside its inputs: its names, options and place in the map.
uint64_t record_bytes(const BuildRecord& record) {
  // The output name counts twice because it is held in the record and again as the map's key.
  return sizeof(BuildRecord) + 2 * record.output.size() + record.options.size() + 64;
}

// "file ID PATH IDENTITY CONTENT": declares (or declares again) an input file under an id.
bool read_file_line(const std::vector<std::string_view>& fields, ParseState* state) {
  uint64_t id = 0;
  InputFile file;
  // Ten fields exactly: the word, the id, the path, six of identity, and the content at index 9.
  if (fields.size() != 4 + kIdentityFields || !read_unsigned(fields[1], kMaxFileId, &id) ||
      !read_identity(fields, 3, &file.identity) ||
      !read_unsigned(fields[3 + kIdentityFields], UINT64_MAX, &file.content))
    return false;
  std::string path;
  if (!unescape(fields[2], &path))
    return false;
  // A repeated declaration adds to the count again and nothing is ever taken off. Once the bound
  // is passed, every later file or picture line is refused too.
  state->held += sizeof(InputFile) + path.size();
  if (state->held > kMaxLogHeldBytes)
    return false;
  file.path = SharedPath(std::move(path));
  // Declaring an id again affects only the pictures that follow, since earlier records hold their
  // own copies of the input.
  state->files[id] = std::move(file);
  // Stays above every declared id, so that a writer continuing this log gives new files unused
  // ones: after id 7 it is at least 8.
  state->contents->next_file_id = std::max(state->contents->next_file_id, id + 1);
  return true;
}

// "picture OUTPUT IDENTITY OPTIONS ID...": a picture put in place, made of the declared files.
bool read_picture_line(const std::vector<std::string_view>& fields, ParseState* state) {
  // Index 9: the word, the output, six fields of identity and the options come before the ids. A
  // picture with no ids at all is accepted.
  constexpr size_t kInputsAt = 3 + kIdentityFields;
  BuildRecord record;
  if (fields.size() < kInputsAt || !unescape(fields[1], &record.output) ||
      !read_identity(fields, 2, &record.identity) ||
      !unescape(fields[2 + kIdentityFields], &record.options))
    return false;
  uint64_t inputs = 0;
  for (size_t i = kInputsAt; i < fields.size(); ++i) {
    uint64_t id = 0;
    if (!read_unsigned(fields[i], kMaxFileId, &id))
      return false;
    // An id must have been declared on an earlier line; a later declaration does not help.
    const auto file = state->files.find(id);
    if (file == state->files.end())
      return false;
    inputs += input_bytes(file->second);
    // A record naming one long path thousands of times is damaged, not held.
    if (inputs > kMaxRecordInputBytes)
      return false;
    record.inputs.push_back(file->second);
  }
  // Inputs count at the size of an InputFile each: the paths are the declarations'.
  const uint64_t held = record_bytes(record) + record.inputs.size() * sizeof(InputFile);
  if (state->held + held > kMaxLogHeldBytes)
    return false;
  state->held += held;
  // The key is copied beforehand because the record that holds the name is moved in the same call.
  // A later line for the same output replaces the earlier record.
  std::string output = record.output;
  state->contents->records.insert_or_assign(std::move(output), std::move(record));
  return true;
}

bool read_line(std::string_view line, ParseState* state) {
  if (line.size() > kMaxLineBytes)
    return false;
  const std::vector<std::string_view> fields = split_fields(line);
  if (fields[0] == "file")
    return read_file_line(fields, state);
  if (fields[0] == "picture")
    return read_picture_line(fields, state);
  // A later options line replaces what an earlier one gave. A line that starts with any other word
  // counts as damaged.
  if (fields[0] == "options" && fields.size() == 2)
    return unescape(fields[1], &state->contents->options);
  return false;
}

// Compares the change time, with nanoseconds deciding only between equal seconds. Equal times give
// false.
bool later_change(const FileIdentity& a, const FileIdentity& b) {
  return a.changed_seconds != b.changed_seconds ? a.changed_seconds > b.changed_seconds
                                                : a.changed_nanoseconds > b.changed_nanoseconds;
}

// ".laminor-log", or ".laminor-log.K-of-N" with K and N numbers.
bool is_build_log_name(std::string_view name) {
  if (!name.starts_with(kLogName))
    return false;
  name.remove_prefix(kLogName.size());
  if (name.empty())
    return true;
  const size_t of = name.find("-of-");
  uint64_t shard = 0, shards = 0;
  // For ".2-of-4" the separator is found at 2, so the numbers are "2" and "4". Only their spelling
  // is checked, not whether the first fits the second.
  return name[0] == '.' && of != std::string_view::npos &&
         read_unsigned(name.substr(1, of - 1), UINT32_MAX, &shard) &&
         read_unsigned(name.substr(of + 4), UINT32_MAX, &shards);
}

void warn(Report* report, const std::string& path, const std::string& what) {
  report->note(Stream::err, format_string("%s: warning: %s\n", path.c_str(), what.c_str()));
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it ended. An
    // interrupted call is repeated; a result of 0 ends in failure rather than looping forever.
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

// Built on first use and kept until the program ends, so the reference stays valid.
const std::string& SharedPath::empty() {
  static const std::string none;
  return none;
}

BuildLogContents parse_build_log(std::string_view bytes) {
  BuildLogContents contents;
  size_t end = bytes.find('\n');
  // The format line must match exactly and end in a line feed; otherwise nothing is read and found
  // stays false.
  if (end == std::string_view::npos || bytes.substr(0, end) != kFormatLine)
    return contents;
  contents.found = true;
  ParseState state{&contents, {}};
  uint64_t line_number = 1;
  uint64_t picture_lines = 0;
  // Only lines closed by a line feed are read. A torn tail stays outside whole_bytes, which is
  // where appending later cuts the file.
  for (size_t at = end + 1; (end = bytes.find('\n', at)) != std::string_view::npos; at = end + 1) {
    ++line_number;
    const std::string_view line = bytes.substr(at, end - at);
    picture_lines += line.starts_with("picture ") ? 1 : 0;
    // Reading goes on after a damaged line, and only the number of the first is kept. Numbers
    // count from 1 at the format line.
    if (!read_line(line, &state) && contents.damaged_line == 0)
      contents.damaged_line = line_number;
    contents.whole_bytes = end + 1;
  }
  // With no whole line after the format line the loop sets nothing, so the count is raised to
  // cover that line and its line feed.
  contents.whole_bytes = std::max<uint64_t>(contents.whole_bytes, kFormatLine.size() + 1);
  // Compact means that rewriting would drop nothing: no damage, no torn tail and no output
  // recorded twice. Two lines for one output give 2 picture lines but 1 record.
  contents.compact = contents.damaged_line == 0 && contents.whole_bytes == bytes.size() &&
                     picture_lines == contents.records.size();
  return contents;
}

// Builds the file lines that are still needed, then the picture line, with the ids gathered apart
// so that declarations come out first. It remembers what it has declared, so the text it returns
// must reach the log before that of a later call.
std::string BuildLogWriter::lines(const BuildRecord& record) {
  std::string out;
  std::string ids;
  for (const InputFile& input : record.inputs) {
    std::string declaration;
    append_escaped(input.path.text(), &declaration);
    declaration += ' ';
    append_identity(input.identity, &declaration);
    declaration += ' ';
    append_number(input.content, &declaration);
    // The whole declaration is the key, so a file whose identity or content changed gets a new id.
    // If next_id_ is 5, a new entry stores 5, the line prints 5 and the counter moves on to 6.
    auto [known, added] = ids_.try_emplace(declaration, next_id_);
    if (added) {
      out += "file ";
      append_number(next_id_++, &out);
      out += ' ' + declaration + '\n';
    }
    ids += ' ';
    append_number(known->second, &ids);
  }
  out += "picture ";
  append_escaped(record.output, &out);
  out += ' ';
  append_identity(record.identity, &out);
  out += ' ';
  append_escaped(record.options, &out);
  return out + ids + "\n";
}

std::string build_log_header(const std::string& options) {
  std::string header = std::string(kFormatLine) + "\noptions ";
  append_escaped(options, &header);
  return header + "\n";
}

// Shard 2 of 4 gives ".laminor-log.2-of-4" in the folder; with one shard or none the plain name is
// used. is_build_log_name() must accept whatever is built here.
std::string build_log_path(const std::string& folder, unsigned shard, unsigned shards) {
  const std::string path = folder + "/" + std::string(kLogName);
  return shards <= 1 ? path : format_string("%s.%u-of-%u", path.c_str(), shard, shards);
}

BuildLogContents read_build_log(const std::string& path, Report* report) {
  // A link as the last part of the path is refused, and a pipe does not block the open, so its
  // type can be checked below.
  UniqueFd file(open(kernel_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A log that does not exist gives empty contents without a warning.
  if (!file.valid() && errno == ENOENT)
    return {};
  struct stat info;
  if (!file.valid() || fstat(file.get(), &info) != 0) {
    warn(report, path, format_string("cannot read the build log (%s)", strerror(errno)));
    return {};
  }
  // The size is bounded before it is used to allocate the buffer.
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > kMaxLogBytes) {
    warn(report, path, "not a build log of at most 1 GiB; not used");
    return {};
  }
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  const ssize_t got = read_fully(file.get(), bytes.data(), bytes.size());
  if (got < 0) {
    warn(report, path, format_string("cannot read the build log (%s)", strerror(errno)));
    return {};
  }
  // The file may give fewer bytes than its stated size; without the cut, the buffer's zero bytes
  // would be parsed as a torn tail.
  bytes.resize(static_cast<size_t>(got));
  BuildLogContents contents = parse_build_log(bytes);
  // An empty file passes without a warning.
  if (!contents.found && bytes.starts_with("# laminor build log "))
    warn(report, path,
         "a build log of another version of laminor; not used (every picture is rendered again, "
         "once)");
  else if (!contents.found && !bytes.empty())
    warn(report, path, "not a build log; not used");
  if (contents.damaged_line > 0)
    warn(report, path,
         format_string("line %llu of the build log is damaged; its records are not used",
                       static_cast<unsigned long long>(contents.damaged_line)));
  return contents;
}

// An unreadable folder gives an empty list. The listing has no fixed order, so sorting makes the
// result the same for the same names.
std::vector<std::string> build_log_paths(const std::string& folder) {
  std::vector<std::string> paths;
  DIR* listing = opendir(kernel_path(folder).c_str());
  if (listing == nullptr)
    return paths;
  while (const dirent* entry = readdir(listing)) {
    if (is_build_log_name(entry->d_name))
      paths.push_back(folder + "/" + entry->d_name);
  }
  closedir(listing);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Adds the log's options even when another log gave the same ones. For an output in several logs
// the picture changed last wins: a change at second 105 replaces one at 100. On a tie the record
// merged first stays.
void merge_build_log(const BuildLogContents& log, MergedBuildLogs* merged) {
  if (!log.found)
    return;
  merged->options.push_back(log.options);
  for (const auto& [output, record] : log.records) {
    auto [known, added] = merged->records.try_emplace(output, record);
    if (!added && later_change(record.identity, known->second.identity))
      known->second = record;
  }
}

// Compares with options_ because the parameter has been moved from by then, so that member must be
// declared before changed_.
BuildLogFile::BuildLogFile(std::string folder, std::string path, std::string options,
                           BuildLogContents contents)
    : folder_(std::move(folder)),
      path_(std::move(path)),
      options_(std::move(options)),
      found_(contents.found),
      changed_(!contents.compact || contents.options != options_),
      whole_bytes_(contents.whole_bytes),
      records_(std::move(contents.records)),
      writer_(contents.next_file_id) {}

// Returns 0 with file_ placed at the end of the whole lines, or an error number.
int BuildLogFile::open_for_append() {
  if (!found_) {
    // No log, or a file that is not one (a link included, which is replaced, never followed):
    // a new log starts with its header.
    const std::string header = build_log_header(options_);
    const OutputChunk chunk{header.data(), header.size()};
    const OutputResult written = write_file_atomically(path_, {&chunk, 1}, kNewFileMode, folder_);
    if (!written.ok())
      return written.error != 0 ? written.error : EIO;
    // Set only once the header is in place, so that opening again continues this log instead of
    // replacing it.
    found_ = true;
    whole_bytes_ = header.size();
  }
  file_.reset(open_path(path_, O_WRONLY | O_NOFOLLOW));
  // A torn last line is cut off, so that the next record starts a line of its own.
  if (file_.valid() && ftruncate(file_.get(), static_cast<off_t>(whole_bytes_)) == 0 &&
      lseek(file_.get(), 0, SEEK_END) >= 0)
    return 0;
  return errno;
}

bool BuildLogFile::append(const BuildRecord& record) {
  // The record is kept in memory even if writing fails. While failed_ is set, lines_ still holds
  // the text of the failed write for append_again().
  records_.insert_or_assign(record.output, record);
  changed_ = true;
  if (failed_)
    return false;
  lines_ = writer_.lines(record);
  return write_lines();
}

// Sends the same text again instead of asking writer_ for it: the writer already counts the new
// files as declared and would leave their lines out. Opening the log anew cuts off any part of the
// text that the failed write left behind.
bool BuildLogFile::append_again() {
  if (!failed_)
    return true;
  failed_ = false;
  file_.reset();
  return write_lines();
}

bool BuildLogFile::write_lines() {
  // The log is opened at the first write, not at construction.
  if (!file_.valid() && (error_ = open_for_append()) != 0) {
    failed_ = true;
    file_.reset();
    return false;
  }
  if (write_all(file_.get(), lines_)) {
    // Moves on only after the whole text is written, so a partial write remains beyond the point
    // where the next opening cuts.
    whole_bytes_ += lines_.size();
    return true;
  }
  error_ = errno;
  failed_ = true;
  return false;
}

bool BuildLogFile::write_compacted(const std::vector<const BuildRecord*>& records, Report* report) {
  std::string bytes = build_log_header(options_);
  // A new writer has declared nothing yet, so exactly the files named by these records are
  // declared again, each distinct one once.
  BuildLogWriter writer;
  for (const BuildRecord* record : records)
    bytes += writer.lines(*record);
  file_.reset();
  const OutputChunk chunk{bytes.data(), bytes.size()};
  const OutputResult result = write_file_atomically(path_, {&chunk, 1}, kNewFileMode, folder_);
  if (result.ok())
    return true;
  std::string line = output_failure_line(path_, result, folder_);
  // The line feed is removed because the text goes on after it and warn() adds its own.
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  warn(report, "laminor", line + "; the build log is not written");
  return false;
}
