// LZMA1 decoding straight from one input buffer into one output buffer; the
// output is its own dictionary, so no window and no allocation.
#pragma once

#include <cstdint>

// Probability entries for lc literal context bits and lp literal position
// bits: 1846 for the fixed models, 768 for each of the 2^(lc+lp) literal coders.
constexpr uint32_t lzma_probability_count(uint32_t lc, uint32_t lp) {
    return 1846u + (768u << (lc + lp));
}

extern "C" {

// Sets all lzma_probability_count(lc, lp) entries to one half (0x400).
void lzma_init_probabilities(uint32_t* probs, uint32_t lc, uint32_t lp);

// Decodes LZMA1 data (no header) from in[0, in_len) into out[0, out_size),
// using probs as set by lzma_init_probabilities. Stops at out_size or at the
// end marker. Returns false on a data error:
//   - the input ends during the five start bytes or at a normalisation;
//   - a match or repeat reaches back before out[0];
//   - after the last item the range still needs a byte and none is left.
// Reads nothing at or past in + in_len, writes nothing at or past
// out + out_size, and reads back only output that it wrote itself.
bool lzma_decode(uint32_t* probs, uint32_t lc, uint32_t lp, uint32_t pb,
                 const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_size);

// The loader's unpacking: points decoder_state.workspace at the workspace,
// fills it and decodes the data at stream_cursor (stream_left bytes) into the
// kernel output, unpacked_size bytes. Writes nothing else.
bool unpack_kernel();

}  // extern "C"
