// Fuzzes the format engine with arbitrary formats and argument words, and
// checks what reaches the port against a plain model of the grammar.
//
// Input: the format up to the first NUL; after it, a pool from which each
// conversion that takes a word draws in turn: 4 bytes for a number or a
// character, a NUL-terminated string for %s. The format, every string and the
// word array sit in exact-size heap blocks, so any over-read trips ASan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"

namespace {

constexpr int32_t limit = 256;

struct pool_reader {
    const uint8_t* at;
    const uint8_t* end;

    uint32_t number() {
        uint32_t value = 0;
        for (int i = 0; i < 4 && at < end; ++i) value = value << 8 | *at++;
        return value;
    }
    std::string text() {
        std::string s;
        while (at < end && *at != 0) s.push_back(static_cast<char>(*at++));
        if (at < end) ++at;
        return s;
    }
};

std::string render_number(uint32_t value, uint32_t base, bool negative, int32_t width,
                          bool left_adjust, char pad, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % base]);
        value /= base;
    } while (value != 0);
    const int32_t length = static_cast<int32_t>(text.size()) + (negative ? 1 : 0);
    const size_t padding = width > length ? static_cast<size_t>(width - length) : 0;
    const std::string sign = negative ? "-" : "";
    if (left_adjust) return sign + text + std::string(padding, ' ');
    if (negative && pad == '0') return sign + std::string(padding, '0') + text;
    return std::string(padding, pad) + sign + text;
}

// The expected output, before the port's LF rule: the pieces in order and
// whether the format ends in the fatal stop. Also builds the words.
struct model {
    std::vector<std::string> pieces;
    bool fatal = false;
    std::vector<platform::arg_word> words;
    std::vector<std::unique_ptr<char[]>> strings;
};

void build_model(const char* format, pool_reader pool, model& m) {
    const char* p = format;
    for (;;) {
        const char* start = p;
        while (*p != '\0' && *p != '%') ++p;
        if (p - start > limit) {
            m.fatal = true;
            return;
        }
        m.pieces.emplace_back(start, p);
        if (*p == '\0') return;
        ++p;
        if (*p == 'l') ++p;
        bool left = false;
        char pad = ' ';
        if (*p == '-') {
            left = true;
            ++p;
        }
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        uint32_t width_bits = 0;
        while (*p >= '0' && *p <= '9') width_bits = width_bits * 10 + (*p++ - '0');
        const int32_t width = static_cast<int32_t>(width_bits);
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        const char letter = *p;
        if (letter == '\0') continue;
        ++p;
        uint32_t base = 0;
        switch (letter) {
            case 'b': base = 2; break;
            case 'o': case 'O': base = 8; break;
            case 'd': case 'D': case 'u': case 'U': base = 10; break;
            case 'x': case 'X': base = 16; break;
            case 'c': {
                const uint32_t word = pool.number();
                m.words.push_back(word);
                const int32_t n = width > 1 ? width : 1;
                if (n > limit) {
                    m.fatal = true;
                    return;
                }
                const std::string spaces(n - 1, ' ');
                const char c = static_cast<char>(word & 0xff);
                m.pieces.push_back(left ? c + spaces : spaces + c);
                continue;
            }
            case 's': {
                const std::string s = pool.text();
                auto copy = std::make_unique<char[]>(s.size() + 1);
                std::memcpy(copy.get(), s.c_str(), s.size() + 1);
                m.words.push_back(reinterpret_cast<platform::arg_word>(copy.get()));
                m.strings.push_back(std::move(copy));
                const int32_t length = static_cast<int32_t>(s.size());
                const int32_t n = width > length ? width : length;
                if (n > limit) {
                    m.fatal = true;
                    return;
                }
                const std::string spaces(n - length, ' ');
                m.pieces.push_back(left ? s + spaces : spaces + s);
                continue;
            }
            default:
                m.pieces.emplace_back(1, letter);
                continue;
        }
        uint32_t value = pool.number();
        // Odd pool words get high host bits, which the engine must ignore.
        m.words.push_back(value & 1 ? (~platform::arg_word{0} << 16 << 16) | value : value);
        if (width > limit) {
            m.fatal = true;
            return;
        }
        bool negative = false;
        if ((letter == 'd' || letter == 'D') && static_cast<int32_t>(value) < 0) {
            value = 0u - value;
            negative = true;
        }
        m.pieces.push_back(render_number(value, base, negative, width, left, pad, letter == 'X'));
    }
}

std::string on_the_line(const std::string& piece) {
    if (piece.size() == 1 && piece[0] == '\0') return "";
    std::string line;
    for (char c : piece) {
        line.push_back(c);
        if (c == '\n') line.push_back('\r');
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t format_length = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    std::unique_ptr<char[]> format(new char[format_length + 1]);
    std::memcpy(format.get(), data, format_length);
    format[format_length] = '\0';

    const uint8_t* pool_start = nul != nullptr ? nul + 1 : data + size;
    model m;
    build_model(format.get(), pool_reader{pool_start, data + size}, m);
    // Exactly the words that the conversions take, none spare (possibly none).
    std::unique_ptr<platform::arg_word[]> words(new platform::arg_word[m.words.size()]);
    for (size_t i = 0; i < m.words.size(); ++i) words[i] = m.words[i];

    host::reset();
    const char* format_text = format.get();
    const platform::arg_word* word_array = words.get();
    const bool spun = HOST_RUN_UNTIL_SPIN(lp_Print(format_text, word_array));

    std::string expected;
    for (const auto& piece : m.pieces) {
        // Every write of the engine holds at most the limit.
        if (piece.size() > static_cast<size_t>(limit)) std::abort();
        expected += on_the_line(piece);
    }
    if (m.fatal) expected += "fatal error in lp_Print!";
    if (spun != m.fatal || host::state.line != expected) std::abort();
    host::reset();
    return 0;
}
