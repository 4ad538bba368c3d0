// File handling shared by the image tools: reading an input that must be a
// regular file, and writing an output so that it appears whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace image {

// Size of the regular file at path. Throws std::runtime_error naming the path
// when it is missing, unreadable or not a regular file (a FIFO or a device is
// refused without waiting on it).
uint64_t regular_file_size(const std::string& path);

// Reads the whole regular file at path; same errors as regular_file_size.
std::vector<uint8_t> read_file(const std::string& path);

// Throws std::runtime_error when path exists as anything but a regular file:
// a directory, a symbolic link (wherever it points), a FIFO or a device. A
// missing path is fine.
void check_replaceable(const std::string& path);

// Writes data to a temporary file beside path, flushes it to the disk, renames
// it over path and flushes the directory, so that a failure or a power cut
// leaves either the old file or the new one. Refuses a path that
// check_replaceable refuses. Throws std::runtime_error.
void write_file_atomically(const std::string& path, std::span<const uint8_t> data);

// True when both paths exist and name the same file (after links).
bool same_file(const std::string& a, const std::string& b);

// Flushes a directory's entries (after renames into it) to the disk.
void sync_directory(const std::string& dir);

}  // namespace image
