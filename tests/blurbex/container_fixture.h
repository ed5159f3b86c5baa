#pragma once

// Helpers shared by the container and description tests: container bytes built field by field,
// the same bytes as a file or a pipe, and the text that a scan of them finds.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blurbex/container.h"
#include "blurbex/description.h"
#include "common/code_page.h"

using Bytes = std::vector<unsigned char>;

// Container bytes, appended field by field.
class Builder {
 public:
  // The 64-byte preamble, which nothing examines.
  Builder& preamble() { return fill(64, 'P'); }
  // A record or sub-record header: the 8-byte tag, the body length, and 4 unread bytes (here
  // 0xEE, so that a reader that looks at them shows).
  Builder& record(const char (&tag)[9], uint32_t length) {
    bytes_.insert(bytes_.end(), tag, tag + 8);
    u32(length);
    return fill(4, 0xEE);
  }
  Builder& text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Builder& raw(std::initializer_list<unsigned char> bytes) {
    bytes_.insert(bytes_.end(), bytes);
    return *this;
  }
  // UTF-16 units, little-endian.
  Builder& utf16(std::u16string_view units) {
    for (char16_t unit : units)
      raw({static_cast<unsigned char>(unit), static_cast<unsigned char>(unit >> 8)});
    return *this;
  }
  Builder& fill(size_t count, unsigned char byte) {
    bytes_.insert(bytes_.end(), count, byte);
    return *this;
  }
  Builder& u32(uint32_t value) {
    return raw({static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)});
  }
  Bytes build() const { return bytes_; }

 private:
  Bytes bytes_;
};

struct ContainerCase {
  const char* what;
  Bytes container;
  CodePage page;
  std::optional<std::string> text;  // None: no description.
};

// A file holding `bytes`, opened for reading and already unlinked.
inline int file_with(const Bytes& bytes) {
  char path[] = "/tmp/container_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return -1;
  unlink(path);
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return -1;
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// The read end of a pipe that holds `bytes` (small enough for the pipe's buffer).
inline int pipe_with(const Bytes& bytes) {
  int ends[2];
  if (pipe(ends) != 0)
    return -1;
  if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return -1;
  close(ends[1]);
  return ends[0];
}

// The description that a scan found, none when it found none; a refusal is a failure here.
inline std::optional<Bytes> description_of(const ScanResult& scan) {
  EXPECT_NE(scan.outcome, ScanOutcome::too_large) << scan.declared_length;
  if (scan.outcome != ScanOutcome::found)
    return std::nullopt;
  return scan.description;
}

inline std::optional<std::string> text_of(const ScanResult& scan, CodePage page) {
  std::optional<Bytes> description = description_of(scan);
  if (!description)
    return std::nullopt;
  set_code_page(page);
  return description_text(*description);
}

// Scans the container of every row from memory, from a file and from a pipe, and expects the
// row's text in the row's code page.
inline void expect_texts_from_memory_files_and_pipes(const std::vector<ContainerCase>& rows) {
  for (const ContainerCase& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(text_of(scan_container(row.container), row.page), row.text) << "memory";

    int fd = file_with(row.container);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_of(scan_container(fd), row.page), row.text) << "file";
    close(fd);

    fd = pipe_with(row.container);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_of(scan_container(fd), row.page), row.text) << "pipe";
    close(fd);
  }
  set_code_page(CodePage::cp932);
}
