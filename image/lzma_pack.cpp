#include "image/lzma_pack.h"

#include <lzma.h>

#include <stdexcept>
#include <string>

namespace image {

void check_settings(const lzma_settings& s) {
    // Each alone first, so that a huge value cannot wrap the sum.
    if (s.lc > max_lc_plus_lp || s.lp > max_lc_plus_lp || s.lc + s.lp > max_lc_plus_lp)
        throw std::invalid_argument("lc + lp is " + std::to_string(s.lc + s.lp) + ", but the encoder allows at most " +
                                    std::to_string(max_lc_plus_lp));
    if (s.pb > max_pb)
        throw std::invalid_argument("pb is " + std::to_string(s.pb) + ", but at most " + std::to_string(max_pb) +
                                    " is allowed");
    if (s.dict_size < min_dict_size || s.dict_size > max_dict_size)
        throw std::invalid_argument("dictionary size " + std::to_string(s.dict_size) + " is outside " +
                                    std::to_string(min_dict_size) + " to " + std::to_string(max_dict_size) + " bytes");
}

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> pack_lzma_alone(std::span<const uint8_t> data, const lzma_settings& s) {
    check_settings(s);

    lzma_options_lzma options{};
    // Preset 9 rather than 9e: on MIPS binaries of 5 and 11 MB the two differ
    // by under 0.5 % either way, and 9 is up to a fifth faster.
    if (lzma_lzma_preset(&options, 9)) throw std::runtime_error("liblzma has no preset 9");
    options.lc = s.lc;
    options.lp = s.lp;
    options.pb = s.pb;
    options.dict_size = s.dict_size;
    options.ext_flags = 0;  // no end marker: the header carries the exact size

    const lzma_filter filters[] = {
        {LZMA_FILTER_LZMA1EXT, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };

    std::vector<uint8_t> out;
    out.reserve(lzma_alone_header_size + data.size() / 2 + 1024);
    out.push_back(properties_byte(s));
    put_le(out, s.dict_size, 4);
    put_le(out, data.size(), 8);

    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_encoder(&strm, filters);
    if (ret != LZMA_OK) throw std::runtime_error("liblzma refused the encoder settings (code " + std::to_string(ret) + ")");

    strm.next_in = data.data();
    strm.avail_in = data.size();
    uint8_t chunk[1 << 16];
    do {
        strm.next_out = chunk;
        strm.avail_out = sizeof chunk;
        ret = lzma_code(&strm, LZMA_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - strm.avail_out));
    } while (ret == LZMA_OK);
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("liblzma failed while packing (code " + std::to_string(ret) + ")");
    return out;
}

}  // namespace image
