// Packs a kernel image as an LZMA-alone stream: the 13-byte header with the
// exact unpacked size, then LZMA1 data without an end marker.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace image {

struct lzma_settings {
    uint32_t lc = 1;                      // literal context bits
    uint32_t lp = 2;                      // literal position bits
    uint32_t pb = 2;                      // position bits
    uint32_t dict_size = 8u * 1024 * 1024;
};

inline constexpr uint32_t lzma_alone_header_size = 13;

// Limits of the encoder (liblzma): lc + lp at most 4, although the format
// allows lc up to 8 and lp up to 4.
inline constexpr uint32_t max_lc_plus_lp = 4;
inline constexpr uint32_t max_pb = 4;
inline constexpr uint32_t min_dict_size = 4096;
inline constexpr uint32_t max_dict_size = 1536u * 1024 * 1024;

// (pb * 5 + lp) * 9 + lc
constexpr uint8_t properties_byte(const lzma_settings& s) {
    return static_cast<uint8_t>((s.pb * 5 + s.lp) * 9 + s.lc);
}

// Throws std::invalid_argument naming the limit, and the options that set it,
// when the encoder cannot use s.
void check_settings(const lzma_settings& s);

// Called now and then while packing with the bytes of input consumed so far;
// it may throw to stop the packing.
using pack_progress = std::function<void(uint64_t consumed)>;

// Throws std::invalid_argument for unusable settings and std::runtime_error
// when the encoder fails (out of memory for the dictionary among others).
std::vector<uint8_t> pack_lzma_alone(std::span<const uint8_t> data, const lzma_settings& s = {},
                                     const pack_progress& on_progress = {});

}  // namespace image
