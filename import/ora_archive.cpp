/*
 * Opens a zip archive from a path or from bytes in memory and reads entries out of it whole. Both
 * ways of opening end in one check of every entry's name and declared size, so an archive object
 * is handed out only after all have passed. Reading then holds an entry to its declared size,
 * because the limits were applied to that figure. The object owns the zip handle and closes it
 * when destroyed.
 */
#include "import/ora_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/file_io.h"
#include "common/text.h"

namespace {

// The message belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_error_line(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Control bytes become "?", so that a name cannot break a message line. The unsigned cast matters
// where char is signed: bytes from 0x80 up would otherwise be negative, count as below 0x20 and be
// replaced too.
std::string quoted_entry(const std::string& name) {
  std::string out = "\"";
  for (const char c : name)
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  return out + "\"";
}

}  // namespace

// True for an empty name, an absolute path, a name with a colon as its second character such as
// "C:x", or one with a ".." component. Both slashes separate components, so "a/../b" and "a\..\b"
// climb, while "a..b" does not.
bool entry_name_climbs(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\')
    return true;
  if (name.size() >= 2 && name[1] == ':')
    return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return true;
    // For the last component end is the name's size, so start moves past it and the loop ends. A
    // trailing slash adds one empty component, which is harmless.
    start = end + 1;
  }
  return false;
}

std::unique_ptr<OraArchive> OraArchive::open(const std::string& path, std::string* error) {
  UniqueFd fd(open_path(path, O_RDONLY));
  if (!fd.valid()) {
    *error = format_string("Could not open %s (%s)", path.c_str(), error_text(errno));
    return nullptr;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = format_string("%s: not a regular file", path.c_str());
    return nullptr;
  }
  int code = 0;
  // libzip takes over the descriptor only on success. Until the release below, fd still owns it
  // and closes it on the failure path.
  zip_t* zip = zip_fdopen(fd.get(), ZIP_CHECKCONS, &code);
  if (zip == nullptr) {
    *error = format_string("%s: not a readable OpenRaster file (zip: %s)", path.c_str(),
                           zip_error_line(code).c_str());
    return nullptr;
  }
  fd.release();  // the archive owns it now
  return checked(path, zip, error);
}

std::unique_ptr<OraArchive> OraArchive::open_bytes(const std::string& path,
                                                   std::span<const uint8_t> bytes,
                                                   std::string* error) {
  zip_error_t failure;
  zip_error_init(&failure);
  // The 0 tells libzip not to free the buffer. It is not copied either, so the caller must keep
  // the bytes alive and unchanged for as long as the archive exists.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &failure);
  zip_t* zip = source == nullptr
                   ? nullptr
                   : zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &failure);
  // A failed open leaves the source with the caller, so it is freed here; a successful one passes
  // it to the archive. The failure text must be used before zip_error_fini.
  if (zip == nullptr) {
    if (source != nullptr)
      zip_source_free(source);
    *error = format_string("%s: not a readable OpenRaster file (zip: %s)", path.c_str(),
                           zip_error_strerror(&failure));
    zip_error_fini(&failure);
    return nullptr;
  }
  zip_error_fini(&failure);
  return checked(path, zip, error);
}

std::unique_ptr<OraArchive> OraArchive::checked(const std::string& path, zip_t* zip,
                                                std::string* error) {
  // Takes ownership of the handle first, so that each early return below closes it through the
  // destructor.
  std::unique_ptr<OraArchive> archive(new OraArchive(path, zip));
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  if (entries < 0 || static_cast<uint64_t>(entries) > kMaxOraEntries) {
    *error = format_string("%s: %lld entries, more than the %llu this program reads", path.c_str(),
                           static_cast<long long>(entries),
                           static_cast<unsigned long long>(kMaxOraEntries));
    return nullptr;
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW gives the name bytes as stored, without conversion. has and read look names
    // up with the same flag, so they compare the same bytes that are checked here.
    if (zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      *error = format_string("%s: entry %lld cannot be read (zip: %s)", path.c_str(),
                             static_cast<long long>(i), zip_strerror(zip));
      return nullptr;
    }
    const std::string name = stat.name;
    if (entry_name_climbs(name)) {
      *error = format_string("%s: entry %s leads outside the file", path.c_str(),
                             quoted_entry(name).c_str());
      return nullptr;
    }
    if (stat.size > kMaxOraEntryBytes) {
      *error = format_string(
          "%s: entry %s unpacks to %llu bytes, more than the %llu this "
          "program reads",
          path.c_str(), quoted_entry(name).c_str(), static_cast<unsigned long long>(stat.size),
          static_cast<unsigned long long>(kMaxOraEntryBytes));
      return nullptr;
    }
    // Small entries are exempt, as a short run of equal bytes can pack very tightly. The division
    // drops the remainder, so 1999 bytes from 10 count as 199, and the floor of 1 avoids dividing
    // by zero.
    if (stat.size > kOraRatioFloor &&
        stat.size / std::max<uint64_t>(stat.comp_size, 1) > kMaxOraPackingRatio) {
      *error =
          format_string("%s: entry %s unpacks to %llu bytes from %llu, a zip bomb", path.c_str(),
                        quoted_entry(name).c_str(), static_cast<unsigned long long>(stat.size),
                        static_cast<unsigned long long>(stat.comp_size));
      return nullptr;
    }
    // Testing after each addition means that the sum never goes further than one entry's limit
    // past the total limit.
    total += stat.size;
    if (total > kMaxOraTotalBytes) {
      *error = format_string(
          "%s: the entries unpack to more than the %llu bytes this program "
          "reads",
          path.c_str(), static_cast<unsigned long long>(kMaxOraTotalBytes));
      return nullptr;
    }
  }
  return archive;
}

OraArchive::~OraArchive() {
  // Closes the archive without writing any change back to its source.
  zip_discard(zip_);
}

bool OraArchive::has(const std::string& name) const {
  return zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

// Fills `bytes` with the unpacked entry. On false its content is of no use, as it may hold a part
// of the entry or its old content.
bool OraArchive::read(const std::string& name, std::vector<uint8_t>* bytes,
                      std::string* error) const {
  const zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    *error = format_string("%s: no entry %s", path_.c_str(), quoted_entry(name).c_str());
    return false;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip_, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    *error = format_string("%s: entry %s cannot be read (zip: %s)", path_.c_str(),
                           quoted_entry(name).c_str(), zip_strerror(zip_));
    return false;
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
    *error = format_string("%s: entry %s is encrypted", path_.c_str(), quoted_entry(name).c_str());
    return false;
  }
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (file == nullptr) {
    *error = format_string("%s: entry %s cannot be read (zip: %s)", path_.c_str(),
                           quoted_entry(name).c_str(), zip_strerror(zip_));
    return false;
  }
  // One byte more than declared shows an entry that holds more than its header says.
  bytes->assign(stat.size + 1, 0);
  uint64_t got = 0;
  bool failed = false;
  // zip_fread may return less than asked for, so it is repeated until an error, the end of the
  // entry or a full buffer. For a declared size of 10 the buffer has 11 bytes: getting 10 is
  // right, 7 means that the entry ends early, and 11 that it holds too much.
  while (got < bytes->size()) {
    const zip_int64_t n = zip_fread(file, bytes->data() + got, bytes->size() - got);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0)
      break;
    got += static_cast<uint64_t>(n);
  }
  // Copied before zip_fclose, which frees the file object that the message belongs to.
  std::string why = failed ? zip_file_strerror(file) : "";
  zip_fclose(file);
  if (failed || got != stat.size) {
    if (!failed)
      why = got > stat.size ? "it holds more than its header declares" : "it ends early";
    *error = format_string("%s: entry %s cannot be read (zip: %s)", path_.c_str(),
                           quoted_entry(name).c_str(), why.c_str());
    return false;
  }
  // Drops the extra byte that served the length test.
  bytes->resize(stat.size);
  return true;
}
