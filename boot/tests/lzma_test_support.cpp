#include "boot/tests/lzma_test_support.h"

#include <lzma.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "LzmaEnc.h"
#include "boot/lzma_decode.h"
#include "image/data_area.h"
#include "platform/platform.h"

namespace lzma_test {

namespace {

uint32_t next_random(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

void* sdk_alloc(void*, size_t size) { return ::operator new(size); }
void sdk_free(void*, void* address) { ::operator delete(address); }

}  // namespace

bytes liblzma_encode(const bytes& input, properties p, bool end_marker, uint32_t dict_size, uint32_t preset) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset)) throw std::runtime_error("lzma preset");
    options.dict_size = dict_size;
    options.lc = p.lc;
    options.lp = p.lp;
    options.pb = p.pb;
    options.ext_flags = 0;
    lzma_filter filters[2] = {
        {end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, &options},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    bytes out(input.size() + input.size() / 2 + 4096);
    size_t out_pos = 0;
    lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, input.data(), input.size(), out.data(), &out_pos,
                                          out.size());
    if (ret != LZMA_OK) throw std::runtime_error("liblzma encode failed: " + std::to_string(ret));
    out.resize(out_pos);
    return out;
}

bytes sdk_encode(const bytes& input, properties p, bool end_marker, uint32_t dict_size, int level) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = dict_size;
    props.lc = static_cast<int>(p.lc);
    props.lp = static_cast<int>(p.lp);
    props.pb = static_cast<int>(p.pb);
    props.writeEndMark = end_marker ? 1 : 0;
    props.numThreads = 1;
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    bytes out(input.size() + input.size() / 2 + 4096);
    SizeT out_len = out.size();
    Byte header[LZMA_PROPS_SIZE];
    SizeT header_len = LZMA_PROPS_SIZE;
    SRes res = LzmaEncode(out.data(), &out_len, input.data(), input.size(), &props, header, &header_len,
                          end_marker ? 1 : 0, nullptr, &alloc, &alloc);
    if (res != SZ_OK) throw std::runtime_error("LZMA SDK encode failed: " + std::to_string(res));
    out.resize(out_len);
    return out;
}

bytes text_input(size_t size, uint32_t seed) {
    static const char* const words[] = {
        "the ", "kernel ", "loader ", "unpacks ", "image ", "to ", "its ", "load ", "address ", "and ",
        "jumps ", "into ", "it, ", "with ", "arguments ", "unchanged. ", "stream ", "header ", "of ",
        "thirteen ", "bytes ", "holds ", "properties ", "\n", "range ", "decoder ", "cache ", "line ",
    };
    bytes out;
    out.reserve(size);
    uint32_t s = seed | 1;
    while (out.size() < size) {
        const char* w = words[next_random(s) % (sizeof words / sizeof words[0])];
        for (const char* c = w; *c != 0 && out.size() < size; ++c) out.push_back(static_cast<uint8_t>(*c));
    }
    return out;
}

bytes binary_input(size_t size, uint32_t seed) {
    bytes out;
    out.reserve(size);
    uint32_t s = seed | 1;
    while (out.size() < size) {
        const uint32_t kind = next_random(s) % 4;
        if (kind == 0 && out.size() > 64) {
            // A repeat from far back, as code and tables have.
            const size_t back = 1 + next_random(s) % (out.size() - 1);
            const size_t len = 2 + next_random(s) % 40;
            for (size_t i = 0; i < len && out.size() < size; ++i) out.push_back(out[out.size() - back]);
        } else {
            // A little-endian record: small numbers, a pointer-like word.
            const uint32_t words[3] = {next_random(s) % 256, 0x80060000u + (next_random(s) % 4096) * 4,
                                       next_random(s)};
            for (uint32_t w : words)
                for (int b = 0; b < 4 && out.size() < size; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
        }
    }
    return out;
}

bytes random_input(size_t size, uint32_t seed) {
    bytes out(size);
    uint32_t s = seed | 1;
    for (auto& b : out) b = static_cast<uint8_t>(next_random(s) >> 7);
    return out;
}

bytes file_prefix(const std::string& path, size_t max_size) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    bytes out(max_size);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(max_size));
    out.resize(static_cast<size_t>(f.gcount()));
    return out;
}

unpack_result run_unpack(const bytes& data, properties p, uint32_t size) {
    constexpr size_t guard_words = 64;
    constexpr size_t guard_bytes = 256;
    constexpr uint32_t guard_word = 0xDEADBEEFu;
    constexpr uint8_t guard_byte = 0x3C;

    host::reset();
    const size_t n = lzma_probability_count(p.lc, p.lp);
    std::vector<uint32_t> workspace(n + 2 * guard_words, guard_word);
    bytes output(size + 2 * guard_bytes, guard_byte);
    std::memset(output.data() + guard_bytes, output_fill, size);
    // An exact-size copy, so that a sanitised build catches a read past it.
    std::vector<uint8_t> stream(data);

    host::state.workspace = workspace.data() + guard_words;
    host::state.kernel_output = output.data() + guard_bytes;
    stream_cursor = stream.data();
    stream_left = static_cast<uint32_t>(stream.size());
    decoder_state = {p.lc, p.lp, p.pb, nullptr};
    unpacked_size = size;
    load_address = KERNEL_LOAD_ADDR;

    unpack_result r;
    r.ok = unpack_kernel();
    r.workspace_pointer_set = decoder_state.workspace == workspace.data() + guard_words;
    bool intact = stream_cursor == stream.data() && stream_left == stream.size() && unpacked_size == size &&
                  load_address == KERNEL_LOAD_ADDR && decoder_state.lc == p.lc && decoder_state.lp == p.lp &&
                  decoder_state.pb == p.pb;
    for (size_t i = 0; i < guard_words; ++i)
        intact = intact && workspace[i] == guard_word && workspace[guard_words + n + i] == guard_word;
    for (size_t i = 0; i < guard_bytes; ++i)
        intact = intact && output[i] == guard_byte && output[guard_bytes + size + i] == guard_byte;
    r.guards_intact = intact;
    r.output.assign(output.begin() + guard_bytes, output.begin() + guard_bytes + size);
    r.workspace.assign(workspace.begin() + guard_words, workspace.begin() + guard_words + n);
    return r;
}

// ---- item encoder -------------------------------------------------------------

namespace {
// Model layout for the encoder's own bookkeeping; only the values matter.
constexpr uint32_t is_match = 0, is_rep = 192, is_rep0 = 204, is_rep1 = 216, is_rep2 = 228,
                   is_rep0_long = 240, dist_slot = 432, dist_special = 688, dist_align = 802,
                   match_len = 818, rep_len = 1332, literals = 1846;
}  // namespace

item_encoder::item_encoder(properties p) : p_(p), probs_(lzma_probability_count(p.lc, p.lp), 0x400) {}

void item_encoder::shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        do {
            out_.push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

void item_encoder::normalise() {
    pending_normalisation_ = range_ < (1u << 24);
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

void item_encoder::bit(uint32_t& prob, uint32_t value) {
    const uint32_t bound = (range_ >> 11) * prob;
    if (value == 0) {
        range_ = bound;
        prob += (2048 - prob) >> 5;
    } else {
        low_ += bound;
        range_ -= bound;
        prob -= prob >> 5;
    }
    normalise();
}

void item_encoder::direct_bits(uint32_t value, uint32_t count) {
    while (count-- != 0) {
        range_ >>= 1;
        if ((value >> count) & 1) low_ += range_;
        normalise();
    }
}

void item_encoder::tree(uint32_t* probs, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    while (bits-- != 0) {
        const uint32_t b = (value >> bits) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void item_encoder::reverse_tree(uint32_t* probs, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t b = (value >> i) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

uint32_t item_encoder::pos_state() const {
    return static_cast<uint32_t>(plain_.size()) & ((1u << p_.pb) - 1);
}

void item_encoder::length(uint32_t* coder, uint32_t len, uint32_t ps) {
    const uint32_t l = len - 2;
    if (l < 8) {
        bit(coder[0], 0);
        tree(coder + 2 + ps * 8, 3, l);
    } else if (l < 16) {
        bit(coder[0], 1);
        bit(coder[1], 0);
        tree(coder + 2 + 128 + ps * 8, 3, l - 8);
    } else {
        bit(coder[0], 1);
        bit(coder[1], 1);
        tree(coder + 2 + 256, 8, l - 16);
    }
}

void item_encoder::distance(uint32_t d, uint32_t len) {
    const uint32_t dist_state = len - 2 < 4 ? len - 2 : 3;
    uint32_t slot;
    if (d < 4) {
        slot = d;
    } else {
        const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(d));
        slot = 2 * top + ((d >> (top - 1)) & 1);
    }
    tree(&probs_[dist_slot + dist_state * 64], 6, slot);
    if (slot < 4) return;
    const uint32_t direct = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << direct;
    const uint32_t rest = d - base;
    if (slot < 14) {
        reverse_tree(&probs_[dist_special + base - slot - 1], direct, rest);
    } else {
        direct_bits(rest >> 4, direct - 4);
        reverse_tree(&probs_[dist_align], 4, rest & 15);
    }
}

void item_encoder::copy_plain(uint32_t dist, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        plain_.push_back(dist <= plain_.size() ? plain_[plain_.size() - dist] : 0);
}

void item_encoder::literal(uint8_t byte) {
    const uint32_t ps = pos_state();
    bit(probs_[is_match + state_ * 16 + ps], 0);
    const uint32_t pos = static_cast<uint32_t>(plain_.size());
    const uint32_t prev = plain_.empty() ? 0 : plain_.back();
    uint32_t* coder = &probs_[literals + 0x300 * (((pos & ((1u << p_.lp) - 1)) << p_.lc) + (prev >> (8 - p_.lc)))];
    if (state_ < 7) {
        tree(coder, 8, byte);
    } else {
        uint32_t match_byte = reps_[0] <= plain_.size() ? plain_[plain_.size() - reps_[0]] : 0;
        uint32_t offset = 0x100, symbol = 1;
        for (int i = 7; i >= 0; --i) {
            match_byte <<= 1;
            const uint32_t match_bit = match_byte & offset;
            const uint32_t b = (byte >> i) & 1;
            bit(coder[offset + match_bit + symbol], b);
            symbol = (symbol << 1) | b;
            offset &= match_bit ^ ~(0u - b);
        }
    }
    plain_.push_back(byte);
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
}

void item_encoder::match(uint32_t dist, uint32_t len) {
    const uint32_t ps = pos_state();
    bit(probs_[is_match + state_ * 16 + ps], 1);
    bit(probs_[is_rep + state_], 0);
    length(&probs_[match_len], len, ps);
    distance(dist - 1, len);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = dist;
    state_ = state_ < 7 ? 7 : 10;
    copy_plain(dist, len);
}

void item_encoder::rep(uint32_t index, uint32_t len) {
    const uint32_t ps = pos_state();
    bit(probs_[is_match + state_ * 16 + ps], 1);
    bit(probs_[is_rep + state_], 1);
    if (index == 0) {
        bit(probs_[is_rep0 + state_], 0);
        bit(probs_[is_rep0_long + state_ * 16 + ps], 1);
    } else {
        bit(probs_[is_rep0 + state_], 1);
        if (index == 1) {
            bit(probs_[is_rep1 + state_], 0);
        } else {
            bit(probs_[is_rep1 + state_], 1);
            bit(probs_[is_rep2 + state_], index == 3 ? 1 : 0);
        }
        const uint32_t dist = reps_[index];
        for (uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = dist;
    }
    length(&probs_[rep_len], len, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy_plain(reps_[0], len);
}

void item_encoder::short_rep() {
    const uint32_t ps = pos_state();
    bit(probs_[is_match + state_ * 16 + ps], 1);
    bit(probs_[is_rep + state_], 1);
    bit(probs_[is_rep0 + state_], 0);
    bit(probs_[is_rep0_long + state_ * 16 + ps], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy_plain(reps_[0], 1);
}

void item_encoder::end_marker() {
    const uint32_t ps = pos_state();
    bit(probs_[is_match + state_ * 16 + ps], 1);
    bit(probs_[is_rep + state_], 0);
    length(&probs_[match_len], 2, ps);
    distance(0xFFFFFFFFu, 2);
}

bytes item_encoder::finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return out_;
}

}  // namespace lzma_test
