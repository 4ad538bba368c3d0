#include "console/console.h"

namespace {

// Longest literal run or field; also the size of the field buffer.
constexpr int32_t piece_limit = 256;

constexpr char fatal_message[] = "fatal error in lp_Print!";
constexpr int32_t fatal_message_length = sizeof(fatal_message) - 1;
static_assert(fatal_message_length == 24);

// Sent at the end of every format; console_write drops a lone NUL.
constexpr char closing_nul[] = "";

[[noreturn]] void fatal_stop() {
    console_write(0, fatal_message, fatal_message_length);
    platform::spin_forever();
}

inline bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// Counts bytes up to a NUL or a stop byte, but no further than one past the
// limit: anything longer is refused whatever its length.
inline int32_t measure(const char* text, char stop) {
    int32_t length = 0;
    while (length <= piece_limit && text[length] != '\0' && text[length] != stop) ++length;
    return length;
}

inline void fill(char* field, int32_t from, int32_t to_exclusive, char byte) {
    for (int32_t i = from; i < to_exclusive; ++i) field[i] = byte;
}

inline void copy(char* field, const char* text, int32_t length) {
    for (int32_t i = 0; i < length; ++i) field[i] = text[i];
}

struct conversion {
    bool left_adjust;
    char pad;
    int32_t width;
    char letter;
    const char* letter_at;
};

// l, '-', '0', width digits, '.' and precision digits, letter: each looked at
// once in this order, so anything out of order ends up as the letter.
inline conversion read_conversion(const char* cursor) {
    conversion spec{false, ' ', 0, '\0', nullptr};
    if (*cursor == 'l') ++cursor;
    if (*cursor == '-') {
        spec.left_adjust = true;
        ++cursor;
    }
    if (*cursor == '0') {
        spec.pad = '0';
        ++cursor;
    }
    // Unsigned so that an over-long digit string wraps instead of overflowing.
    uint32_t width = 0;
    while (is_digit(*cursor)) {
        width = width * 10 + static_cast<uint32_t>(*cursor - '0');
        ++cursor;
    }
    spec.width = static_cast<int32_t>(width);
    if (*cursor == '.') {
        ++cursor;
        while (is_digit(*cursor)) ++cursor;
    }
    spec.letter = *cursor;
    spec.letter_at = cursor;
    return spec;
}

}  // namespace

extern "C" void lp_Print(const char* format, const platform::arg_word* args) {
    char field[piece_limit];
    const char* run = format;
    for (;;) {
        const int32_t run_length = measure(run, '%');
        if (run_length > piece_limit) fatal_stop();
        console_write(0, run, run_length);
        if (run[run_length] == '\0') break;

        const conversion spec = read_conversion(run + run_length + 1);
        if (spec.letter == '\0') {
            // The format ended inside the conversion: an empty run follows.
            run = spec.letter_at;
            continue;
        }
        run = spec.letter_at + 1;

        uint32_t base = 0;
        bool is_signed = false;
        switch (spec.letter) {
            case 'b': base = 2; break;
            case 'o': case 'O': base = 8; break;
            case 'd': case 'D': base = 10; is_signed = true; break;
            case 'u': case 'U': base = 10; break;
            case 'x': case 'X': base = 16; break;
            case 'c': {
                // A negative width (digits worth 2^31 or more) counts as 1,
                // like 0 and 1: the field is then the character alone.
                const int32_t length = spec.width > 1 ? spec.width : 1;
                if (length > piece_limit) fatal_stop();
                const char character = static_cast<char>(*args++ & 0xff);
                if (spec.left_adjust) {
                    field[0] = character;
                    fill(field, 1, length, ' ');
                } else {
                    fill(field, 0, length - 1, ' ');
                    field[length - 1] = character;
                }
                console_write(0, field, length);
                continue;
            }
            case 's': {
                const char* text = reinterpret_cast<const char*>(*args++);
                const int32_t text_length = measure(text, '\0');
                const int32_t length = spec.width > text_length ? spec.width : text_length;
                if (length > piece_limit) fatal_stop();
                const int32_t padding = length - text_length;
                if (spec.left_adjust) {
                    copy(field, text, text_length);
                    fill(field, text_length, length, ' ');
                } else {
                    fill(field, 0, padding, ' ');
                    copy(field + padding, text, text_length);
                }
                console_write(0, field, length);
                continue;
            }
            default:
                // No conversion: the letter prints itself, flags and width unused.
                console_write(0, spec.letter_at, 1);
                continue;
        }

        // A number's text is at most 32 bytes, so only the width can make the
        // field longer than the limit.
        if (spec.width > piece_limit) fatal_stop();
        uint32_t value = static_cast<uint32_t>(*args++);
        uint32_t negative = 0;
        if (is_signed && static_cast<int32_t>(value) < 0) {
            value = 0u - value;
            negative = 1;
        }
        const int32_t length =
            format_number(field, value, base, negative, spec.width, spec.left_adjust ? 1u : 0u,
                          static_cast<uint32_t>(spec.pad), spec.letter == 'X' ? 1u : 0u);
        console_write(0, field, length);
    }
    console_write(0, closing_nul, 1);
}
