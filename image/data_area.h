// The eight words of the loader's zero-initialised data area. On the board the
// linker script places them at the data-area start in this order; host builds
// define them as ordinary globals.
#pragma once

#include <cstdint>

extern "C" {

// lc, lp and pb as the header step split them, then the probability workspace.
struct decoder_state_record {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    uint32_t* workspace;
};

extern uint32_t stream_left;              // stream bytes not yet taken
extern const uint8_t* stream_cursor;      // next stream byte; cursor + left == stream end
extern decoder_state_record decoder_state;
extern uint32_t unpacked_size;            // low 32 bits of the header's unpacked size
extern uintptr_t load_address;            // KERNEL_LOAD_ADDR, set by boot_kernel

}  // extern "C"

#if defined(__mips__)
static_assert(sizeof(decoder_state_record) == 16, "decoder_state is four 32-bit words");
static_assert(sizeof(stream_cursor) == 4 && sizeof(load_address) == 4, "data-area words are 32 bits");
#endif
