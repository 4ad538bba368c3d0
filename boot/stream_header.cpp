#include "boot/stream_header.h"

#include "image/data_area.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t properties_limit = 225;  // (4 * 5 + 4) * 9 + 8 + 1
constexpr uint32_t pb_step = 45;            // 9 * 5: one step of pb
constexpr uint32_t lp_step = 9;             // one step of lp

}  // namespace

extern "C" uint32_t stream_next_byte() {
    --stream_left;
    const uint32_t byte = *stream_cursor;
    ++stream_cursor;
    return byte;
}

extern "C" bool read_stream_header() {
    const uint8_t* begin = platform::stream_begin();
    stream_cursor = begin;
    stream_left = static_cast<uint32_t>(platform::stream_end() - begin);

    // Properties byte, then the dictionary size, which nothing reads.
    uint8_t properties_and_dictionary[5];
    for (uint8_t& byte : properties_and_dictionary) byte = static_cast<uint8_t>(stream_next_byte());

    uint32_t size = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) size |= stream_next_byte() << shift;
    unpacked_size = size;

    // High half of the size: the kernel room is far below 4 GiB.
    for (int i = 0; i < 4; ++i) stream_next_byte();

    uint32_t p = properties_and_dictionary[0];
    if (p >= properties_limit) return false;

    uint32_t pb = 0;
    while (p >= pb_step) {
        p -= pb_step;
        ++pb;
    }
    uint32_t lp = 0;
    while (p >= lp_step) {
        p -= lp_step;
        ++lp;
    }
    decoder_state.lc = p;
    decoder_state.lp = lp;
    decoder_state.pb = pb;
    return true;
}
