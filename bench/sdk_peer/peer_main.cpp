// The LZMA SDK's one-call decoder over the LZMA-alone stream linked behind
// the peer, into the kernel load address: the same work the loader's own
// decoder does, for instruction counts on the same board.
#include <stddef.h>
#include <stdint.h>

#include "build_config.h"

extern "C" {
#include "LzmaDec.h"
}

extern "C" {

// From the linker script.
extern const uint8_t peer_stream_start[];
extern const uint8_t peer_stream_end[];
extern uint32_t peer_result[];  // result, status, bytes written, bytes taken
extern CLzmaProb peer_probabilities[];

void peer_main();
void* memcpy(void* dest, const void* src, size_t count);

// LzmaDec.c copies through memcpy when input arrives in parts; the peer has
// no libc.
void* memcpy(void* dest, const void* src, size_t count) {
    auto* d = static_cast<uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    while (count--) *d++ = *s++;
    return dest;
}

}  // extern "C"

namespace {

constexpr unsigned header_size = 13;

// The decoder asks once for its probabilities: they go right above the stack.
void* fixed_probabilities(void*, size_t) { return peer_probabilities; }
void nothing_to_free(void*, void*) {}

uint32_t little_endian_word(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" void peer_main() {
    const uint8_t* stream = peer_stream_start;
    SizeT unpacked = little_endian_word(stream + 5);  // low 32 bits of the size
    SizeT taken = SizeT(peer_stream_end - peer_stream_start) - header_size;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    ISzAlloc alloc = {fixed_probabilities, nothing_to_free};
    SRes result = LzmaDecode(reinterpret_cast<Byte*>(KERNEL_LOAD_ADDR), &unpacked, stream + header_size, &taken,
                             stream, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
    peer_result[0] = uint32_t(result);
    peer_result[1] = uint32_t(status);
    peer_result[2] = uint32_t(unpacked);
    peer_result[3] = uint32_t(taken);
}
