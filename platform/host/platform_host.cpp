#include <cstdio>
#include <cstdlib>

#include "image/data_area.h"
#include "platform/platform.h"

// Host stand-ins for the data-area words that the link places on the board.
extern "C" {
uint32_t stream_left;
const uint8_t* stream_cursor;
decoder_state_record decoder_state;
uint32_t unpacked_size;
uintptr_t load_address;
}

namespace host {

platform_state state;

void reset() {
    state = platform_state{};
    stream_left = 0;
    stream_cursor = nullptr;
    decoder_state = decoder_state_record{};
    unpacked_size = 0;
    load_address = 0;
}

}  // namespace host

namespace platform {

uint32_t uart_read(uint32_t offset) {
    auto& s = host::state;
    uint32_t value = s.lsr_reads < s.lsr_script.size() ? s.lsr_script[s.lsr_reads] : 0x20;
    ++s.lsr_reads;
    s.events.push_back({host::event_kind::uart_read, offset, value});
    return value;
}

void uart_write(uint32_t offset, uint32_t value) {
    host::state.events.push_back({host::event_kind::uart_write, offset, value});
    if (offset == 0) host::state.line.push_back(static_cast<char>(value & 0xff));
}

void cache_writeback_invalidate_d(uintptr_t line) {
    host::state.events.push_back({host::event_kind::cache_d, line, 0});
}

void cache_invalidate_i(uintptr_t line) {
    host::state.events.push_back({host::event_kind::cache_i, line, 0});
}

void spin_forever() {
    host::state.events.push_back({host::event_kind::spin, 0, 0});
    if (host::state.spin_target == nullptr) {
        std::fputs("platform: spin_forever() with no test waiting for it\n", stderr);
        std::abort();
    }
    std::longjmp(*host::state.spin_target, 1);
}

void enter_kernel(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    host::state.events.push_back({host::event_kind::enter_kernel, entry, 0});
    host::state.kernel_args[0] = a0;
    host::state.kernel_args[1] = a1;
    host::state.kernel_args[2] = a2;
    host::state.kernel_args[3] = a3;
}

}  // namespace platform
