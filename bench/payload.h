// A deterministic stand-in for a real kernel image: machine code of several
// kinds mixed with already-compressed text, so that it packs about 3 : 1 with
// the image's settings (lc 1, lp 2, pb 2, 8 MiB dictionary).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

inline constexpr size_t payload_size = 19'856'050;  // the bundled kernel's unpacked size

// One line that says how the payload is made.
std::string payload_recipe();

// Builds the payload from this machine's files; exactly payload_size bytes.
std::vector<uint8_t> make_payload();

// Raw LZMA1 data without an end marker, packed as the image packs its kernel.
std::vector<uint8_t> pack_like_the_image(const std::vector<uint8_t>& plain);

}  // namespace bench
