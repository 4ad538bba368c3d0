// Board build of the platform layer: each access is one instruction.
#pragma once

#include <cstdint>

#include "build_config.h"

extern "C" {
// Link-time addresses (image/loader.ld).
extern const uint8_t stream_start[];
extern const uint8_t image_end[];
extern uint32_t workspace_start[];
}

namespace platform {

inline uint32_t uart_read(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset);
}

inline void uart_write(uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset) = value;
}

inline void cache_writeback_invalidate_d(uintptr_t line) {
    asm volatile("cache 0x15, 0(%0)" : : "r"(line) : "memory");
}

inline void cache_invalidate_i(uintptr_t line) {
    asm volatile("cache 0x10, 0(%0)" : : "r"(line) : "memory");
}

[[noreturn]] inline void spin_forever() {
    for (;;) asm volatile("" ::: "memory");
}

inline const uint8_t* stream_begin() { return stream_start; }
inline const uint8_t* stream_end() { return image_end; }
inline uint32_t* workspace() { return workspace_start; }
inline uint8_t* kernel_output() { return reinterpret_cast<uint8_t*>(KERNEL_LOAD_ADDR); }

using kernel_entry = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// Called in tail position, this compiles to the epilogue and a plain `jr`:
// the frame is released and a0 to a3 carry the boot arguments.
inline void enter_kernel(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    reinterpret_cast<kernel_entry>(entry)(a0, a1, a2, a3);
}

}  // namespace platform
