// Files that the image tools' refusal tables start from: kernels, streams and
// the bad kinds of path that a user may hand them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "refusals.h"

namespace image_tool_test {

using tool_test::fs::path;

const std::string pack_kernel = TOOLS_PACK_KERNEL;
const std::string wrap_elf = TOOLS_WRAP_ELF;
const std::string build_image = TOOLS_BUILD_IMAGE;
const std::string run_script = TOOLS_RUN;
const std::string default_kernel = TOOLS_DEFAULT_KERNEL;

inline bool running_as_root() { return ::geteuid() == 0; }

inline void make_fifo(const path& p) {
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string());
}

inline void make_unreadable(const path& p) {
    tool_test::write_text(p, "secret kernel");
    tool_test::fs::permissions(p, tool_test::fs::perms::none);
}

inline void copy_default_kernel(const path& to) { tool_test::fs::copy_file(default_kernel, to); }

// A ready-made stream: header with the properties byte and the unpacked size,
// then filler bytes.
inline void write_stream(const path& p, uint8_t properties, uint64_t unpacked_size, size_t length = 40) {
    std::string bytes(length, '\x5a');
    if (length > 0) bytes[0] = static_cast<char>(properties);
    for (size_t i = 0; i < 8 && 5 + i < length; ++i) bytes[5 + i] = static_cast<char>(unpacked_size >> (8 * i));
    tool_test::write_text(p, bytes);
}

}  // namespace image_tool_test
