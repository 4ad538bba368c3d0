// The LZMA-alone stream behind the loader: the one-byte reader and the header
// step. Both work on the data-area words stream_cursor and stream_left.
#pragma once

#include <cstdint>

extern "C" {

// Takes the next stream byte, zero-extended. No bound test: callers read only
// while stream_left is above zero.
uint32_t stream_next_byte();

// Points the stream words at the whole stream, reads the 13-byte header and
// stores the low half of the unpacked size. Returns false for a properties
// byte of 225 or more (decoder_state untouched); otherwise splits it into
// decoder_state.lc, lp and pb and returns true.
bool read_stream_header();

}  // extern "C"
