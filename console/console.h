// The loader's serial console: byte output, number rendering and the format
// engine behind console_print.
//
// Output rule: every line feed goes out as LF then CR; a one-byte write of a
// NUL sends nothing. A literal run or a field longer than 256 bytes is refused
// before any of it is sent: "fatal error in lp_Print!" and a spin forever.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/platform.h"

extern "C" {

// Waits for an empty transmit holding register, stores the whole word into
// it, and waits until the port has taken it.
void serial_send_byte(uint32_t character_word);

// Sends count bytes from buffer, each sign-extended to a word, with a CR after
// every LF. count <= 0 sends nothing; a lone NUL byte is dropped.
void console_write(uint32_t unused, const char* buffer, int32_t count);

// Writes value in base 2, 8, 10 or 16 into buffer as a field of at least width
// bytes (no terminator) and returns its length. Flags count when non-zero;
// only the low byte of pad_character counts.
int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative,
                      int32_t width, uint32_t left_adjust, uint32_t pad_character,
                      uint32_t upper_case);

// Prints format, taking one word from args for each conversion that needs one.
void lp_Print(const char* format, const platform::arg_word* args);
}

namespace console_words {

template <typename T>
inline platform::arg_word to_arg_word(T word) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<platform::arg_word>(word);
    else
        return static_cast<platform::arg_word>(word);
}

}  // namespace console_words

// Gathers the words into one array in call order and prints through lp_Print.
// The trailing 0 keeps the array non-empty when the format takes no word.
template <typename... Words>
inline void console_print(const char* format, Words... words) {
    const platform::arg_word args[] = {console_words::to_arg_word(words)..., 0};
    lp_Print(format, args);
}
