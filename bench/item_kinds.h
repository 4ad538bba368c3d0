// A plain LZMA1 decoder that records the kind of every item it decodes, for
// the benchmark's split of the board decoder's instructions by item kind.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

enum class item_kind : uint8_t {
    plain_literal,
    matched_literal,
    match,
    rep0,  // a repeat of the last distance with a coded length
    rep1,
    rep2,
    rep3,
    short_rep,  // one byte from the last distance
    end_marker,
};
inline constexpr int item_kind_count = 9;
const char* item_kind_name(item_kind kind);

// Decodes raw LZMA1 data into out (its size is the unpacked size) and returns
// the kinds in order. Throws std::runtime_error if the data does not decode.
std::vector<item_kind> decode_item_kinds(const std::vector<uint8_t>& stream, uint32_t lc, uint32_t lp, uint32_t pb,
                                         std::vector<uint8_t>& out);

}  // namespace bench
