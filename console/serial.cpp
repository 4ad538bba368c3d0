#include "console/console.h"

namespace {

constexpr uint32_t thr_offset = 0x00;
constexpr uint32_t lsr_offset = 0x14;
constexpr uint32_t lsr_thr_empty = 0x20;
constexpr uint32_t carriage_return_word = 0x0D;

// No time-out: the port is the only channel on which a stuck port could be
// reported.
inline void wait_until_thr_empty() {
    while ((platform::uart_read(lsr_offset) & lsr_thr_empty) == 0) {
    }
}

}  // namespace

// Kept out of line: console_write is its one caller and calls it by name.
extern "C" [[gnu::noinline]] void serial_send_byte(uint32_t character_word) {
    wait_until_thr_empty();
    platform::uart_write(thr_offset, character_word);
    // Waiting after the store too means at most one character is ever pending.
    wait_until_thr_empty();
}

extern "C" void console_write(uint32_t /*unused*/, const char* buffer, int32_t count) {
    // The format engine closes every format with a one-byte NUL write.
    if (count == 1 && buffer[0] == '\0') return;
    for (int32_t i = 0; i < count; ++i) {
        const int8_t byte = static_cast<int8_t>(buffer[i]);
        serial_send_byte(static_cast<uint32_t>(static_cast<int32_t>(byte)));
        if (byte == '\n') serial_send_byte(carriage_return_word);
    }
}
