/*
 * Walks a raw LZMA1 stream item by item, rebuilding the bytes in out and logging the kind of each
 * item as it is recognised. decode_item_kinds keeps the model (state, four recent distances,
 * probabilities) and draws each decision from one range_coder, so the order of the bit reads is
 * the format itself and cannot be rearranged. Two length_coder objects keep separate statistics
 * for new matches and for repeats. Literals and copies look back into out, which thus doubles as
 * the dictionary.
 */
#include "bench/item_kinds.h"

#include <stdexcept>

namespace bench {

namespace {

struct range_coder {
    const uint8_t* in;
    const uint8_t* end;
    uint32_t range = 0xFFFFFFFFu, code = 0;

    uint8_t next() {
        if (in == end) throw std::runtime_error("the stream ends early");
        return *in++;
    }
    void normalise() {
        // One byte is enough here. Probabilities stay between 31 and 2017, so a step from a range
        // of at least 2^24 leaves at least 8192 * 31 = 253952, and a shift by 8 lifts that above
        // 2^24 again.
        if (range < (1u << 24)) {
            range <<= 8;
            code = (code << 8) | next();
        }
    }
    unsigned bit(uint16_t& p) {
        normalise();
        // p is the chance of a 0 out of 2048, so a fresh 1024 splits the range in half. Each
        // decoded bit moves p towards its outcome by 1/32 of the remaining distance: 1024 becomes
        // 1056 after a 0 and 992 after a 1.
        const uint32_t bound = (range >> 11) * p;
        if (code < bound) {
            range = bound;
            p += (2048 - p) >> 5;
            return 0;
        }
        range -= bound;
        code -= bound;
        p -= p >> 5;
        return 1;
    }
    uint32_t tree(uint16_t* probs, int bits) {
        uint32_t m = 1;
        for (int i = 0; i < bits; ++i) m = (m << 1) | bit(probs[m]);
        // m gathers the bits behind a leading one, so it is also the index of the current tree
        // node and index 0 stays unused. For the bits 1, 0, 1 it runs 1, 3, 6, 13, and the result
        // is 13 - 8 = 5.
        return m - (1u << bits);
    }
    uint32_t reverse_tree(uint16_t* probs, int bits) {
        uint32_t m = 1, symbol = 0;
        for (int i = 0; i < bits; ++i) {
            const unsigned b = bit(probs[m]);
            m = (m << 1) | b;
            symbol |= b << i;
        }
        return symbol;
    }
    uint32_t direct(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            normalise();
            range >>= 1;
            const uint32_t b = code >= range;
            if (b) code -= range;
            v = (v << 1) | b;
        }
        return v;
    }
};

struct length_coder {
    uint16_t choice = 1024, choice2 = 1024;
    uint16_t low[16][8], mid[16][8], high[256];
    length_coder() {
        for (auto& r : low) for (auto& p : r) p = 1024;
        for (auto& r : mid) for (auto& p : r) p = 1024;
        for (auto& p : high) p = 1024;
    }
    // The two choice bits pick one of three adjoining spans: 2 to 9, 10 to 17 or 18 to 273. The
    // position only selects a table for the first two.
    uint32_t decode(range_coder& rc, uint32_t pos_state) {
        if (!rc.bit(choice)) return 2 + rc.tree(low[pos_state], 3);
        if (!rc.bit(choice2)) return 10 + rc.tree(mid[pos_state], 3);
        return 18 + rc.tree(high, 8);
    }
};

}  // namespace

const char* item_kind_name(item_kind kind) {
    static const char* const names[item_kind_count] = {"plain literal", "matched literal", "match", "rep0 (long)",
                                                       "rep1", "rep2", "rep3", "short rep", "end marker"};
    return names[static_cast<int>(kind)];
}

std::vector<item_kind> decode_item_kinds(const std::vector<uint8_t>& stream, uint32_t lc, uint32_t lp, uint32_t pb,
                                         std::vector<uint8_t>& out) {
    range_coder rc{stream.data(), stream.data() + stream.size()};
    for (int i = 0; i < 5; ++i) rc.code = (rc.code << 8) | rc.next();
    std::vector<uint16_t> literal(0x300u << (lc + lp), 1024);
    uint16_t is_match[12][16], is_rep[12], is_rep0[12], is_rep1[12], is_rep2[12], is_rep0_long[12][16];
    uint16_t slot[4][64], special[115], align[16];
    for (auto* a : {&is_match[0][0], &is_rep0_long[0][0]}) for (int i = 0; i < 12 * 16; ++i) a[i] = 1024;
    for (auto* a : {is_rep, is_rep0, is_rep1, is_rep2}) for (int i = 0; i < 12; ++i) a[i] = 1024;
    for (auto& r : slot) for (auto& p : r) p = 1024;
    for (auto& p : special) p = 1024;
    for (auto& p : align) p = 1024;
    length_coder match_len, rep_len;

    std::vector<item_kind> kinds;
    uint32_t state = 0, rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    size_t pos = 0;
    const uint32_t pos_mask = (1u << pb) - 1, lit_mask = (1u << lp) - 1;
    auto fail = [] { throw std::runtime_error("the stream does not decode"); };
    while (pos < out.size()) {
        const uint32_t ps = pos & pos_mask;
        if (!rc.bit(is_match[state][ps])) {
            const uint32_t prev = pos ? out[pos - 1] : 0;
            // The context joins the low lp bits of the position with the top lc bits of the
            // previous byte. With lc 1 and lp 2, position 5 after byte 0x80 gives (1 << 1) + 1 =
            // 3, so the table starts at 0x900.
            uint16_t* probs = &literal[0x300 * (((pos & lit_mask) << lc) + (prev >> (8 - lc)))];
            uint32_t symbol = 1;
            if (state < 7) {
                kinds.push_back(item_kind::plain_literal);
                while (symbol < 0x100) symbol = (symbol << 1) | rc.bit(probs[symbol]);
                state = state < 4 ? 0 : state - 3;
            } else {
                kinds.push_back(item_kind::matched_literal);
                uint32_t match_byte = out[pos - rep0];
                while (symbol < 0x100) {
                    const uint32_t match_bit = (match_byte >> 7) & 1;
                    match_byte <<= 1;
                    // While the literal agrees with the byte at the last distance, that byte's
                    // next bit selects one of two extra 0x100-entry tables. At the first
                    // difference the prediction is worthless, and the rest is read with the plain
                    // table.
                    const uint32_t b = rc.bit(probs[0x100 + (match_bit << 8) + symbol]);
                    symbol = (symbol << 1) | b;
                    if (b != match_bit) {
                        while (symbol < 0x100) symbol = (symbol << 1) | rc.bit(probs[symbol]);
                        break;
                    }
                }
                state = state < 10 ? state - 3 : state - 6;
            }
            out[pos++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t len;
        if (rc.bit(is_rep[state])) {
            // A repeat needs at least one earlier byte. From there on the initial distances of 1
            // are valid, and new distances are checked below, so pos - rep0 cannot wrap.
            if (pos == 0) fail();
            if (!rc.bit(is_rep0[state])) {
                if (!rc.bit(is_rep0_long[state][ps])) {
                    kinds.push_back(item_kind::short_rep);
                    state = state < 7 ? 9 : 11;
                    out[pos] = out[pos - rep0];
                    ++pos;
                    continue;
                }
                kinds.push_back(item_kind::rep0);
            } else {
                uint32_t dist;
                if (!rc.bit(is_rep1[state])) {
                    kinds.push_back(item_kind::rep1);
                    dist = rep1;
                } else {
                    if (!rc.bit(is_rep2[state])) {
                        kinds.push_back(item_kind::rep2);
                        dist = rep2;
                    } else {
                        kinds.push_back(item_kind::rep3);
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = rep_len.decode(rc, ps);
            state = state < 7 ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = match_len.decode(rc, ps);
            state = state < 7 ? 7 : 10;
            const uint32_t s = rc.tree(slot[len - 2 < 4 ? len - 2 : 3], 6);
            uint32_t dist = s;
            if (s >= 4) {
                // Slots from 4 up give the top two bits of the distance and the number of bits
                // still to read. Slot 10 means 4 more bits on top of 2 << 4 = 32, so dist is 32 to
                // 47 and rep0 33 to 48.
                const int direct = int(s >> 1) - 1;
                dist = (2 | (s & 1)) << direct;
                if (s < 14)
                    dist += rc.reverse_tree(special + dist - s - 1, direct);
                else
                    dist += (rc.direct(direct - 4) << 4) + rc.reverse_tree(align, 4);
            }
            if (dist == 0xFFFFFFFFu) {
                kinds.push_back(item_kind::end_marker);
                break;
            }
            kinds.push_back(item_kind::match);
            rep0 = dist + 1;
            if (rep0 > pos) fail();
        }
        // Copies byte by byte because the source may overlap the target: with rep0 = 1 each byte
        // written is the source of the next. A length that runs past the end of out is cut there.
        for (; len && pos < out.size(); --len, ++pos) out[pos] = out[pos - rep0];
    }
    return kinds;
}

}  // namespace bench
