#include "image/lzma_pack.h"

#include <lzma.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace image {

void check_settings(const lzma_settings& s) {
    // Each alone first, so that a huge value cannot wrap the sum.
    const lzma_settings defaults;
    auto given = [](uint32_t value, uint32_t default_value) {
        return std::to_string(value) + (value == default_value ? " (the default)" : "");
    };
    if (s.lc > max_lc_plus_lp || s.lp > max_lc_plus_lp || s.lc + s.lp > max_lc_plus_lp)
        throw std::invalid_argument("lc + lp is " + std::to_string(uint64_t(s.lc) + s.lp) + " (lc " +
                                    given(s.lc, defaults.lc) + ", lp " + given(s.lp, defaults.lp) +
                                    "), but the encoder (liblzma) allows at most " + std::to_string(max_lc_plus_lp) +
                                    " for lc + lp: lower --lc or --lp");
    if (s.pb > max_pb)
        throw std::invalid_argument("pb is " + std::to_string(s.pb) + ", but at most " + std::to_string(max_pb) +
                                    " is allowed: lower --pb");
    if (s.dict_size < min_dict_size || s.dict_size > max_dict_size)
        throw std::invalid_argument("dictionary size " + std::to_string(s.dict_size) + " is outside " +
                                    std::to_string(min_dict_size) + " to " + std::to_string(max_dict_size) +
                                    " bytes: change --dict");
}

namespace {

// Ends the encoder on every way out, a throwing progress callback included.
struct encoder_guard {
    lzma_stream* strm;
    ~encoder_guard() { lzma_end(strm); }
};

std::string encoder_failure(lzma_ret ret, const lzma_settings& s, const lzma_filter* filters) {
    if (ret == LZMA_MEM_ERROR) {
        const uint64_t need = lzma_raw_encoder_memusage(filters);
        return "not enough memory for dictionary " + std::to_string(s.dict_size) + " bytes (the encoder needs about " +
               std::to_string(need >> 20) + " MiB): give a smaller --dict";
    }
    if (ret == LZMA_OPTIONS_ERROR) return "liblzma refused the encoder settings";
    return "liblzma failed (code " + std::to_string(ret) + ")";
}

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> pack_lzma_alone(std::span<const uint8_t> data, const lzma_settings& s,
                                     const pack_progress& on_progress) {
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
    if (ret != LZMA_OK) throw std::runtime_error(encoder_failure(ret, s, filters));
    const encoder_guard guard{&strm};

    // The input goes in by slices so that total_in follows the encoder: given
    // all at once, the encoder takes a dictionary's worth ahead of its work.
    // The output does not depend on the slicing.
    constexpr size_t slice = 1 << 16;
    strm.next_in = data.data();
    size_t given = 0;
    uint8_t chunk[1 << 16];
    do {
        if (strm.avail_in == 0 && given < data.size()) {
            strm.avail_in = std::min(slice, data.size() - given);
            given += strm.avail_in;
        }
        strm.next_out = chunk;
        strm.avail_out = sizeof chunk;
        ret = lzma_code(&strm, given == data.size() ? LZMA_FINISH : LZMA_RUN);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - strm.avail_out));
        if (on_progress) on_progress(strm.total_in);
    } while (ret == LZMA_OK);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("while packing: " + encoder_failure(ret, s, filters));
    return out;
}

}  // namespace image
