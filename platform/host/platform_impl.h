// Host build of the platform layer: records every access so that a test can
// look, and turns the endless spin into a jump back to the test.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "build_config.h"

namespace host {

enum class event_kind { uart_read, uart_write, cache_d, cache_i, enter_kernel, spin };

struct event {
    event_kind kind;
    uint64_t address;  // register offset, line address or kernel entry
    uint32_t value;    // value read or written
};

struct platform_state {
    std::vector<event> events;
    std::string line;                 // low bytes of every THR store
    std::vector<uint32_t> lsr_script; // values of successive LSR reads; then 0x20
    size_t lsr_reads = 0;
    std::jmp_buf* spin_target = nullptr;
    // Layout stand-ins.
    const uint8_t* stream_begin = nullptr;
    const uint8_t* stream_end = nullptr;
    uint32_t* workspace = nullptr;
    uint8_t* kernel_output = nullptr;
    uint32_t kernel_args[4] = {};
};

extern platform_state state;

// Clears the record and the layout stand-ins.
void reset();

}  // namespace host

namespace platform {

uint32_t uart_read(uint32_t offset);
void uart_write(uint32_t offset, uint32_t value);
void cache_writeback_invalidate_d(uintptr_t line);
void cache_invalidate_i(uintptr_t line);
[[noreturn]] void spin_forever();
void enter_kernel(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

inline const uint8_t* stream_begin() { return host::state.stream_begin; }
inline const uint8_t* stream_end() { return host::state.stream_end; }
inline uint32_t* workspace() { return host::state.workspace; }
inline uint8_t* kernel_output() { return host::state.kernel_output; }

}  // namespace platform

// Runs body(); returns true if it ended in platform::spin_forever().
// Only code without non-trivial destructors may run inside body.
#define HOST_RUN_UNTIL_SPIN(body)                       \
    ([&]() -> bool {                                    \
        std::jmp_buf host_spin_buf_;                    \
        host::state.spin_target = &host_spin_buf_;      \
        if (setjmp(host_spin_buf_) != 0) {              \
            host::state.spin_target = nullptr;          \
            return true;                                \
        }                                               \
        body;                                           \
        host::state.spin_target = nullptr;              \
        return false;                                   \
    }())
