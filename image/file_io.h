// File handling shared by the image tools: reading an input that must be a
// regular file, and writing an output so that it appears whole or not at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace image {

// Size of the regular file at path. Throws std::runtime_error naming the path
// when it is missing, unreadable or not a regular file.
uint64_t regular_file_size(const std::string& path);

// Reads the whole regular file at path; same errors as regular_file_size.
std::vector<uint8_t> read_file(const std::string& path);

// Writes data to a temporary file beside path, then renames it over path, so
// that a failure leaves no partial file. Throws std::runtime_error.
void write_file_atomically(const std::string& path, std::span<const uint8_t> data);

}  // namespace image
