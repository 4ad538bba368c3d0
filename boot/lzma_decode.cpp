#include "boot/lzma_decode.h"

#include <cstddef>

#include "image/data_area.h"
#include "platform/platform.h"

namespace {

#define LZMA_INLINE [[gnu::always_inline]] inline

// ---- Probability model -----------------------------------------------------

constexpr uint32_t probability_bits = 11;
constexpr uint32_t probability_one = 1u << probability_bits;  // 2048
constexpr uint32_t probability_half = probability_one / 2;    // 0x400
constexpr uint32_t adapt_shift = 5;
constexpr uint32_t range_top = 1u << 24;

constexpr uint32_t state_count = 12;
constexpr uint32_t first_state_after_match = 7;  // states 0..6 follow a literal
constexpr uint32_t pos_state_max = 16;

// A length coder: choice, choice 2, then 3-bit trees per position state for
// lengths 2..9 and 10..17, and one 8-bit tree for 18..273.
constexpr uint32_t len_choice = 0;
constexpr uint32_t len_choice2 = 1;
constexpr uint32_t len_low = 2;
constexpr uint32_t len_mid = len_low + pos_state_max * 8;
constexpr uint32_t len_high = len_mid + pos_state_max * 8;
constexpr uint32_t len_coder_size = len_high + 256;
constexpr uint32_t min_match_len = 2;

constexpr uint32_t dist_states = 4;
constexpr uint32_t dist_slot_bits = 6;
constexpr uint32_t first_direct_slot = 14;  // slots 4..13 use per-distance models
constexpr uint32_t align_bits = 4;
constexpr uint32_t end_marker_distance = 0xFFFFFFFFu;

// Workspace layout, in entries. The order is ours; the size is fixed. The
// models chosen by the state come first, one block per state, so that one
// pointer to the state's block reaches them all at constant offsets.
constexpr uint32_t is_match = 0;                      // [pos_state] within a state's block
constexpr uint32_t is_rep0_long = pos_state_max;      // [pos_state] within a state's block
constexpr uint32_t is_rep = 2 * pos_state_max;        // then is_rep0, is_rep1, is_rep2
constexpr uint32_t is_rep0 = is_rep + 1;
constexpr uint32_t is_rep1 = is_rep + 2;
constexpr uint32_t is_rep2 = is_rep + 3;
constexpr uint32_t state_block = is_rep2 + 1;
constexpr uint32_t dist_slot = state_count * state_block;  // [dist_state][64]
// The decoder keeps its state as the byte offset of the state's block.
constexpr uint32_t state_offset(uint32_t state) { return state * state_block * sizeof(uint32_t); }
constexpr uint32_t dist_special = dist_slot + (dist_states << dist_slot_bits);
constexpr uint32_t dist_align = dist_special + 114;  // 128 short distances less the 14 slots' bases
constexpr uint32_t match_len = dist_align + (1u << align_bits);
constexpr uint32_t rep_len = match_len + len_coder_size;
constexpr uint32_t literals = rep_len + len_coder_size;
constexpr uint32_t literal_coder_size = 0x300;

static_assert(literals + literal_coder_size == lzma_probability_count(0, 0));
static_assert(literal_coder_size == 3 * 0x100);

// ---- Range decoder -----------------------------------------------------------

// Tree bits (literals, lengths, distance slots and their low bits) are close
// to random. The host's deep pipeline pays more for a mispredicted branch per
// bit than for a few extra operations (literal bits flat: 66 MB/s against 55
// on the synthetic payload; the other trees flat too: about 71 against 67 on
// the kernel payload); the board's short in-order pipeline is cheap to
// mispredict, so there the fewest instructions win.
#if defined(__mips__)
constexpr bool flat_tree_bits = false;
#else
constexpr bool flat_tree_bits = true;
#endif

// A normalisation that finds no byte left marks the input starved; the
// decoder then reads nothing more, and it writes nothing more because each
// item checks the mark before its bytes go out. On the board the mark is
// range 0, which no decoding step reaches otherwise (a bit leaves at least
// (range >> 11) * 31 of a range of at least 2^24, a direct bit half of it) and
// which every step keeps: that saves a register and a test per item. On the
// host a flag is faster (kernel payload: 66 MB/s against 56 MB/s).
#if defined(__mips__)
constexpr bool starved_as_range_zero = true;
#else
constexpr bool starved_as_range_zero = false;
#endif

// Invariant: in <= in_end.
struct range_decoder {
    uint32_t range;
    uint32_t code;
    const uint8_t* in;
    const uint8_t* in_end;
    bool starved_flag;  // the host's mark
    // probability_one, held where the compiler cannot see its value: on the
    // board it stays in a register instead of being loaded again, often into
    // a branch's delay slot, on every 0 bit.
    uint32_t one;
};

LZMA_INLINE void normalise(range_decoder& rc) {
    if ((rc.range >> 24) == 0) {  // range < range_top, without the constant
        rc.range <<= 8;
        if (rc.in != rc.in_end) [[likely]] {
            rc.code = (rc.code << 8) | *rc.in++;
        } else if constexpr (starved_as_range_zero) {
            rc.range = 0;
        } else {
            rc.starved_flag = true;
        }
    }
}

LZMA_INLINE bool starved(const range_decoder& rc) {
    return starved_as_range_zero ? rc.range == 0 : rc.starved_flag;
}

LZMA_INLINE uint32_t decode_bit(range_decoder& rc, uint32_t* p) {
    normalise(rc);
    const uint32_t prob = *p;
    const uint32_t bound = (rc.range >> probability_bits) * prob;
    if (rc.code < bound) {
        rc.range = bound;
        *p = prob + ((rc.one - prob) >> adapt_shift);
        return 0;
    }
    rc.range -= bound;
    rc.code -= bound;
    *p = prob - (prob >> adapt_shift);
    return 1;
}

// Same result without a branch on the bit; prob is *p, loaded by the caller.
LZMA_INLINE uint32_t decode_bit_flat(range_decoder& rc, uint32_t* p, uint32_t prob) {
    normalise(rc);
    const uint32_t bound = (rc.range >> probability_bits) * prob;
    const uint32_t bit = rc.code >= bound;
    const uint32_t mask = 0u - bit;
    rc.range = bit ? rc.range - bound : bound;
    rc.code -= bound & mask;
    // Target 2048 for a 0, 31 for a 1: (target - prob) >> 5, rounded down,
    // gives both adaptation rules.
    const uint32_t target = probability_one - (mask & (probability_one - 31));
    *p = prob + static_cast<uint32_t>(static_cast<int32_t>(target - prob) >> adapt_shift);
    return bit;
}

LZMA_INLINE uint32_t decode_bit_flat(range_decoder& rc, uint32_t* p) { return decode_bit_flat(rc, p, *p); }

// Tree walks count in symbol_unit steps. On the board the symbol is kept as a
// byte offset, which saves the scaling shift on every bit.
constexpr uint32_t symbol_unit = flat_tree_bits ? 1 : sizeof(uint32_t);

LZMA_INLINE uint32_t* model_at(uint32_t* probs, uint32_t symbol) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(probs) + symbol * (sizeof(uint32_t) / symbol_unit));
}

// One bit of a tree walk: symbol becomes 2 symbol + bit; returns the bit.
LZMA_INLINE uint32_t tree_step(range_decoder& rc, uint32_t* probs, uint32_t& symbol) {
    if constexpr (flat_tree_bits) {
        const uint32_t bit = decode_bit_flat(rc, model_at(probs, symbol));
        symbol = (symbol << 1) | bit;
        return bit;
    }
    uint32_t* const p = model_at(probs, symbol);
    symbol <<= 1;
    if (decode_bit(rc, p)) {
        symbol += symbol_unit;
        return 1;
    }
    return 0;
}

template <uint32_t Bits>
LZMA_INLINE uint32_t decode_tree(range_decoder& rc, uint32_t* probs) {
    if constexpr (flat_tree_bits) {
        // Both children's models are loaded while the bit is decoded (see
        // decode_literal).
        uint32_t symbol = 1;
        uint32_t prob = probs[1];
#pragma GCC unroll 8
        for (uint32_t i = 0; i < Bits; ++i) {
            uint32_t zero_child = 0, one_child = 0;
            if (i + 1 < Bits) {
                zero_child = probs[2 * symbol];
                one_child = probs[2 * symbol + 1];
            }
            const uint32_t bit = decode_bit_flat(rc, probs + symbol, prob);
            symbol = (symbol << 1) | bit;
            prob = zero_child ^ ((zero_child ^ one_child) & (0u - bit));
        }
        return symbol - (1u << Bits);
    }
    uint32_t m = symbol_unit;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < Bits; ++i) tree_step(rc, probs, m);
    return m / symbol_unit - (1u << Bits);
}

LZMA_INLINE uint32_t decode_reverse_tree(range_decoder& rc, uint32_t* probs, uint32_t bits) {
    uint32_t m = symbol_unit;
    uint32_t symbol = 0;
    // Each bit's value as the count: no shift by a counter, and the loop
    // ends on the value past the last bit.
    const uint32_t past_last = 1u << bits;
    for (uint32_t value = 1; value != past_last; value <<= 1)
        if (tree_step(rc, probs, m)) symbol |= value;
    return symbol;
}

template <uint32_t Bits>
LZMA_INLINE uint32_t decode_reverse_tree(range_decoder& rc, uint32_t* probs) {
    uint32_t m = symbol_unit;
    uint32_t symbol = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < Bits; ++i) symbol |= tree_step(rc, probs, m) << i;
    return symbol;
}

// Direct bits (probability one half), 2 to 26 of them. Relies on code < range
// as the format does; on damaged data it decodes garbage but stays within its
// bounds. The loop collects their complement behind a
// marker bit that reaches bit 31 after exactly `bits` steps, so the sign ends
// the loop and no counter is kept; each step shifts in the negated mask, 1 for
// a 0 bit. What it returns is the complement: the bits' value plus
// 2^31 - 2^bits, which the caller folds into its base (see decode_distance).
LZMA_INLINE uint32_t decode_direct_bits_offset(range_decoder& rc, uint32_t bits) {
    uint32_t collected = 0x80000000u >> bits;
#if defined(__mips__)
    // The same loop by hand: the compiler fills the normalisation branch's
    // delay slot with the slow path's first step and copies range once per
    // bit; here each bit takes 9 instructions, range check included, a
    // conditional move keeping code on a 0 bit. The normalisation lies in
    // line, so the loop is entered without a branch.
    uint32_t high, mask;
    asm(".set push\n\t.set noreorder\n\t"
        "srl   %[high], %[range], 24\n"
        "1:\n\t"
        "bnez  %[high], 2f\n\t"
        "sll   %[collected], %[collected], 1\n\t"
        // normalisation: with no byte left, range 0 marks the input starved
        "beql  %[in], %[in_end], 2f\n\t"
        "move  %[range], $0\n\t"
        "lbu   %[mask], 0(%[in])\n\t"
        "sll   %[range], %[range], 8\n\t"
        "sll   %[code], %[code], 8\n\t"
        "addiu %[in], %[in], 1\n\t"
        "or    %[code], %[code], %[mask]\n"
        "2:\n\t"  // code - range below 0 (as a signed value) is a 0 bit: code stays
        "srl   %[range], %[range], 1\n\t"
        "subu  %[mask], %[code], %[range]\n\t"
        "srl   %[high], %[mask], 31\n\t"
        "movz  %[code], %[mask], %[high]\n\t"
        "addu  %[collected], %[collected], %[high]\n\t"
        "bgez  %[collected], 1b\n\t"
        "srl   %[high], %[range], 24\n\t"
        ".set pop"
        : [range] "+r"(rc.range), [code] "+r"(rc.code), [in] "+r"(rc.in), [collected] "+r"(collected),
          [high] "=&r"(high), [mask] "=&r"(mask)
        : [in_end] "r"(rc.in_end));
#else
    do {
        normalise(rc);
        rc.range >>= 1;
        // As on the board: code - range below 0 (as a signed value) is a 0
        // bit and code stays; a conditional move, not a mask, keeps the chain
        // from one bit to the next short.
        const uint32_t rest = rc.code - rc.range;
        const uint32_t zero_bit = rest >> 31;
        rc.code = zero_bit ? rc.code : rest;
        collected = (collected << 1) + zero_bit;
    } while (static_cast<int32_t>(collected) >= 0);
#endif
    return ~collected;
}

LZMA_INLINE uint32_t decode_length(range_decoder& rc, uint32_t* coder, uint32_t pos_state) {
    if (decode_bit(rc, coder + len_choice) == 0)
        return min_match_len + decode_tree<3>(rc, coder + len_low + pos_state * 8);
    if (decode_bit(rc, coder + len_choice2) == 0)
        return min_match_len + 8 + decode_tree<3>(rc, coder + len_mid + pos_state * 8);
    return min_match_len + 16 + decode_tree<8>(rc, coder + len_high);
}

// Zero-based distance of a new match; end_marker_distance marks the end.
LZMA_INLINE uint32_t decode_distance(range_decoder& rc, uint32_t* probs, uint32_t len) {
    const uint32_t dist_state = len - min_match_len < dist_states ? len - min_match_len : dist_states - 1;
    const uint32_t slot = decode_tree<dist_slot_bits>(rc, probs + dist_slot + (dist_state << dist_slot_bits));
    if (slot < 4) return slot;
    const uint32_t direct = (slot >> 1) - 1;
    uint32_t distance = (2 | (slot & 1)) << direct;
    if (slot < first_direct_slot)
        return distance + decode_reverse_tree(rc, probs + dist_special + distance - slot - 1, direct);
    // Shifted by align_bits, the direct bits' offset of 2^31 - 2^(direct - align_bits) becomes -2^direct
    // (mod 2^32): the base 2 | (slot & 1) grows by one to make up for it.
    distance = ((3 + (slot & 1)) << direct) + (decode_direct_bits_offset(rc, direct - align_bits) << align_bits);
    return distance + decode_reverse_tree<align_bits>(rc, probs + dist_align);
}

LZMA_INLINE uint32_t decode_literal(range_decoder& rc, uint32_t* coder) {
    if constexpr (flat_tree_bits) {
        // Both children's models are loaded while the bit is decoded, so the
        // next bit waits for a select rather than for a load. A child is
        // never the node itself, so the store below cannot change them.
        uint32_t symbol = 1;
        uint32_t prob = coder[1];
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            uint32_t zero_child = 0, one_child = 0;
            if (i < 7) {
                zero_child = coder[2 * symbol];
                one_child = coder[2 * symbol + 1];
            }
            const uint32_t bit = decode_bit_flat(rc, coder + symbol, prob);
            symbol = (symbol << 1) | bit;
            prob = zero_child ^ ((zero_child ^ one_child) & (0u - bit));  // a select, never a branch
        }
        return symbol & 0xff;
    }
    uint32_t symbol = symbol_unit;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) tree_step(rc, coder, symbol);
    return (symbol / symbol_unit) & 0xff;
}

// After a match the literal is coded against the byte one distance back: while
// the bits agree, each bit has its own models per match bit; from the first
// bit that differs on, the plain literal models take over. `offset` holds the
// match models' start while the bits agree and drops to 0 at the first
// difference, so one unrolled walk serves both phases without a test per bit.
LZMA_INLINE uint32_t decode_matched_literal(range_decoder& rc, uint32_t* coder, uint32_t match_byte) {
    uint32_t offset = 0x100 * symbol_unit;
    uint32_t symbol = symbol_unit;
    match_byte *= symbol_unit;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        match_byte <<= 1;
        const uint32_t match_bit = match_byte & offset;  // offset or 0
        uint32_t* const p = model_at(coder, offset + match_bit + symbol);
        if constexpr (flat_tree_bits) {
            const uint32_t bit = decode_bit_flat(rc, p);
            symbol = (symbol << 1) | bit;
            offset &= match_bit ^ (bit - 1);  // keeps offset only if the bit equals the match bit
        } else {
            symbol <<= 1;
            if (decode_bit(rc, p)) {
                symbol += symbol_unit;
                offset &= match_bit;
            } else {
                offset &= ~match_bit;
            }
        }
    }
    return (symbol / symbol_unit) & 0xff;
}

using chunk = uintptr_t;
using unaligned_chunk [[gnu::aligned(1), gnu::may_alias]] = chunk;

// Copies len bytes from dist back, cut at out_end. dist >= 1 and lies within
// the written output. Overlapping copies (dist < len) repeat the pattern.
LZMA_INLINE uint8_t* copy_match(uint8_t* op, uint32_t dist, uint32_t len, uint8_t* out_end) {
    const size_t room = static_cast<size_t>(out_end - op);
    if (len > room) len = static_cast<uint32_t>(room);
    const uint8_t* src = op - dist;
    uint8_t* const end = op + len;
    if (dist >= sizeof(chunk) && len >= sizeof(chunk)) {
        // Each chunk reads only bytes that are already final. A partial last
        // chunk is copied as the whole chunk that ends at `end`: the bytes it
        // writes again get the values they already hold.
        uint8_t* const chunks_end = op + (len & ~(sizeof(chunk) - 1));
        while (op != chunks_end) {
            *reinterpret_cast<unaligned_chunk*>(op) = *reinterpret_cast<const unaligned_chunk*>(src);
            op += sizeof(chunk);
            src += sizeof(chunk);
        }
        if (op != end)
            *reinterpret_cast<unaligned_chunk*>(end - sizeof(chunk)) =
                *reinterpret_cast<const unaligned_chunk*>(end - sizeof(chunk) - dist);
        return end;
    }
    while (op != end) *op++ = *src++;
    return op;
}

}  // namespace

extern "C" void lzma_init_probabilities(uint32_t* probs, uint32_t lc, uint32_t lp) {
    uint32_t* const end = probs + lzma_probability_count(lc, lp);
    for (uint32_t* p = probs; p != end; ++p) *p = probability_half;
}

extern "C" bool lzma_decode(uint32_t* probs, uint32_t lc, uint32_t lp, uint32_t pb,
                            const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_size) {
    // Invariants, held from here to the end:
    //   rc.in <= rc.in_end (nothing is read at or past the limit);
    //   out <= op <= out_end (nothing is written at or past the size);
    //   once a byte is written, rep0..rep3 <= op - out, so every read of the
    //   output lies within what this run wrote. A new distance is checked
    //   before its bytes are copied; a repeat needs only op > out.
    range_decoder rc{0xFFFFFFFFu, 0, in, in + in_len, false, probability_one};
    if constexpr (!flat_tree_bits) asm("" : "+r"(rc.one));
    for (int i = 0; i < 5; ++i) {
        if (rc.in == rc.in_end) return false;
        rc.code = (rc.code << 8) | *rc.in++;
    }

    uint8_t* op = out;
    uint8_t* const out_end = out + out_size;
    const uint32_t pos_mask = (1u << pb) - 1;
    // Over (pos << 8) + prev_byte this mask keeps the low lp bits of pos and
    // the high lc bits of the previous byte; shifted left by lc, the kept
    // bits are the literal coder's number times 0x100.
    const uint32_t literal_context_mask = (0x100u << lp) - (0x100u >> lc);
    // Bytes from one literal coder to the next, per unit of the kept bits: one
    // multiply places the coder.
    const uint32_t literal_coder_step = (3 * sizeof(uint32_t)) << lc;
    uint32_t state = state_offset(0);  // byte offset of the state's block
    uint32_t rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
    uint32_t prev_byte = 0;

    while (op < out_end) {
        // Hidden from the compiler each round, so that it reaches the models
        // at constant offsets from probs rather than holding a register for
        // each coder's start.
        asm("" : "+r"(probs));
        const uint32_t pos = static_cast<uint32_t>(op - out);
        const uint32_t pos_state = pos & pos_mask;

        uint32_t* const state_probs = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(probs) + state);
        uint32_t* const pos_probs = state_probs + pos_state;

        if (decode_bit(rc, pos_probs + is_match) == 0) {
            uint32_t* coder = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(probs + literals) +
                                                          (((pos << 8) + prev_byte) & literal_context_mask) *
                                                              literal_coder_step);
            uint32_t byte;
            if (state < state_offset(first_state_after_match)) {
                byte = decode_literal(rc, coder);
                state = state < state_offset(4) ? 0 : state - state_offset(3);
            } else {
                byte = decode_matched_literal(rc, coder, op[-static_cast<ptrdiff_t>(rep0)]);
                state = state < state_offset(10) ? state - state_offset(3) : state - state_offset(6);
            }
            if (starved(rc)) return false;
            *op++ = static_cast<uint8_t>(byte);
            prev_byte = byte;
            continue;
        }

        uint32_t len;
        if (decode_bit(rc, state_probs + is_rep) != 0) {
            if (op == out) {
                // No byte to repeat yet: whatever follows, this is the error.
                return false;
            }
            if (decode_bit(rc, state_probs + is_rep0) == 0) {
                if (decode_bit(rc, pos_probs + is_rep0_long) == 0) {
                    if (starved(rc)) return false;
                    state = state < state_offset(first_state_after_match) ? state_offset(9) : state_offset(11);
                    prev_byte = op[-static_cast<ptrdiff_t>(rep0)];
                    *op++ = static_cast<uint8_t>(prev_byte);
                    continue;
                }
            } else {
                uint32_t dist;
                if (decode_bit(rc, state_probs + is_rep1) == 0) {
                    dist = rep1;
                } else {
                    if (decode_bit(rc, state_probs + is_rep2) == 0) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = decode_length(rc, probs + rep_len, pos_state);
            state = state < state_offset(first_state_after_match) ? state_offset(8) : state_offset(11);
            if (starved(rc)) return false;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = decode_length(rc, probs + match_len, pos_state);
            state = state < state_offset(first_state_after_match) ? state_offset(7) : state_offset(10);
            rep0 = decode_distance(rc, probs, len) + 1;
            if (rep0 == end_marker_distance + 1) break;  // 0: one test with the increment already done
            if (starved(rc)) return false;
            if (rep0 > pos) return false;
        }

        op = copy_match(op, rep0, len, out_end);
        prev_byte = op[-1];
    }

    if (starved(rc)) return false;
    // The last item may leave a normalisation due; it needs one more byte.
    return !(rc.range < range_top && rc.in == rc.in_end);
}

extern "C" bool unpack_kernel() {
    uint32_t* const workspace = platform::workspace();
    decoder_state.workspace = workspace;
    const uint32_t lc = decoder_state.lc;
    const uint32_t lp = decoder_state.lp;
    lzma_init_probabilities(workspace, lc, lp);
    return lzma_decode(workspace, lc, lp, decoder_state.pb, stream_cursor, stream_left,
                       platform::kernel_output(), unpacked_size);
}
