#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

/// Walks the sub-records packed in a header record body of `length` bytes and returns the body
/// of the first "descript" sub-record followed by two zero bytes. None when there is no such
/// sub-record, and none when a sub-record's header or body reaches past the end of `body` (the
/// walk stops there). Never reads outside `body`; allocates at most `length` + 2 bytes.
std::optional<std::vector<unsigned char>> find_description(const unsigned char* body,
                                                           size_t length);

/// Scans the container open on `fd` from its current position: skips the preamble and every
/// record before the first "Header  " record, reads that record's body and returns
/// find_description of it. None when the file ends first. Records are skipped by seeking
/// (by reading, for an input that cannot seek); nothing beyond the header record is read, and
/// no allocation exceeds what the file holds. Never ends the process.
std::optional<std::vector<unsigned char>> scan_container(int fd);

/// scan_container over container bytes held in memory.
std::optional<std::vector<unsigned char>> scan_container(std::span<const unsigned char> bytes);
