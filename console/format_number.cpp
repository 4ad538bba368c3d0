#include "console/console.h"

namespace {

// Reverses buffer[0..last] in place; the field is built back to front.
inline void reverse_in_place(char* buffer, int32_t last) {
    for (int32_t i = 0; i < last - i; ++i) {
        const char swapped = buffer[i];
        buffer[i] = buffer[last - i];
        buffer[last - i] = swapped;
    }
}

inline void fill(char* buffer, int32_t from, int32_t to_exclusive, char byte) {
    for (int32_t i = from; i < to_exclusive; ++i) buffer[i] = byte;
}

}  // namespace

extern "C" int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative,
                                 int32_t width, uint32_t left_adjust, uint32_t pad_character,
                                 uint32_t upper_case) {
    const char first_letter = upper_case != 0 ? 'A' : 'a';

    // Digits, least significant first: one divu yields quotient and digit.
    int32_t text_length = 0;
    do {
        const uint32_t quotient = value / base;
        const uint32_t digit = value - quotient * base;
        buffer[text_length++] =
            static_cast<char>(digit < 10 ? '0' + digit : first_letter + (digit - 10));
        value = quotient;
    } while (value != 0);
    if (negative != 0) buffer[text_length++] = '-';

    const int32_t field_length = width > text_length ? width : text_length;
    const char pad = static_cast<char>(pad_character & 0xff);

    if (left_adjust != 0) {
        fill(buffer, text_length, field_length, ' ');
        reverse_in_place(buffer, text_length - 1);
    } else if (negative != 0 && pad == '0') {
        // Zeros go over the sign's place; the sign moves to the far end, so
        // that after the reversal it stands in front of the zeros.
        fill(buffer, text_length - 1, field_length - 1, '0');
        buffer[field_length - 1] = '-';
        reverse_in_place(buffer, field_length - 1);
    } else {
        fill(buffer, text_length, field_length, pad);
        reverse_in_place(buffer, field_length - 1);
    }
    return field_length;
}
