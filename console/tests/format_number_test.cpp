/*
 * Calls format_number directly for a table of inputs and compares the returned length and the
 * characters left in the buffer with the expected field. The table comes from cases(), and the
 * test body formats each row twice, into buffers filled beforehand with different bytes. The bytes
 * after the field are compared too, so a write past the returned length fails even when the field
 * itself is right.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"

namespace {

// The inputs stand in the order in which format_number takes them after the buffer. The value is
// an unsigned magnitude and the sign comes from negative alone, so value 0 with negative set gives
// "-0".
struct number_case {
    uint32_t value;
    uint32_t base;
    uint32_t negative;
    int32_t width;
    uint32_t left_adjust;
    uint32_t pad;
    uint32_t upper_case;
    std::string field;
};

constexpr uint32_t zero = '0';
constexpr uint32_t space = ' ';

std::vector<number_case> cases() {
    // Width is the least total length, sign included: 5 with negative set, width 5 and pad '0'
    // gives "-0005", the zeros going between sign and digit. A width that is negative or shorter
    // than the text adds nothing and cuts nothing. 0x80000000 with negative set prints as
    // -2147483648, a magnitude that int32_t could not hold as a positive number.
    std::vector<number_case> c = {
        {5, 10, 1, 5, 0, zero, 0, "-0005"},
        {5, 10, 1, 3, 0, zero, 0, "-05"},
        {5, 10, 1, 0, 0, zero, 0, "-5"},
        {5, 10, 1, 1, 0, zero, 0, "-5"},
        {5, 10, 1, 2, 0, zero, 0, "-5"},
        {5, 10, 1, 5, 0, space, 0, "   -5"},
        {5, 10, 1, 5, 1, zero, 0, "-5   "},
        {42, 10, 0, 5, 0, zero, 0, "00042"},
        {42, 10, 0, 5, 0, space, 0, "   42"},
        {42, 10, 0, 5, 1, zero, 0, "42   "},
        {123, 10, 0, 2, 0, space, 0, "123"},
        {42, 10, 0, -1, 0, zero, 0, "42"},
        {42, 10, 0, INT32_MIN, 0, zero, 0, "42"},
        {0, 2, 0, 0, 0, space, 0, "0"},
        {0, 8, 0, 0, 0, space, 0, "0"},
        {0, 10, 0, 0, 0, space, 0, "0"},
        {0, 16, 0, 0, 0, space, 1, "0"},
        {0, 16, 0, 3, 0, zero, 0, "000"},
        {0, 10, 1, 0, 0, space, 0, "-0"},
        {0, 10, 1, 4, 0, zero, 0, "-000"},
        {5, 2, 0, 8, 0, zero, 0, "00000101"},
        {8, 8, 0, 0, 0, space, 0, "10"},
        {255, 16, 0, 8, 0, zero, 0, "000000ff"},
        {255, 16, 0, 8, 0, zero, 1, "000000FF"},
        {255, 10, 0, 0, 0, space, 1, "255"},
        {255, 8, 0, 0, 0, space, 1, "377"},
        {0xabcdef, 16, 0, 0, 0, space, 0, "abcdef"},
        {0x80060000, 16, 0, 8, 0, zero, 0, "80060000"},
        {0x80000000, 10, 1, 0, 0, space, 0, "-2147483648"},
        {0x80000000, 10, 1, 12, 0, zero, 0, "-02147483648"},
        {0xFFFFFFFF, 2, 0, 0, 0, space, 0, std::string(32, '1')},
        {0xFFFFFFFF, 8, 0, 0, 0, space, 0, "37777777777"},
        {0xFFFFFFFF, 10, 0, 0, 0, space, 0, "4294967295"},
        {0xFFFFFFFF, 16, 0, 0, 0, space, 1, "FFFFFFFF"},
        {0xFFFFFFFF, 16, 0, 0, 0, space, 0, "ffffffff"},
        {7, 10, 0, 256, 0, space, 0, std::string(255, ' ') + "7"},
        {7, 10, 0, 256, 1, zero, 0, "7" + std::string(255, ' ')},
        {0xFFFFFFFF, 2, 0, 33, 0, zero, 0, "0" + std::string(32, '1')},
        // Flags count for any non-zero word.
        {42, 10, 2, 0, 0, space, 0, "-42"},
        {42, 10, 0x80000000, 5, 0, zero, 0, "-0042"},
        {42, 10, 0, 5, 0x100, zero, 0, "42   "},
        {0xbeef, 16, 0, 0, 0, space, 0xFF000000, "BEEF"},
        // Only the pad's low byte counts.
        {5, 10, 0, 4, 0, 0xFFFFFF30, 0, "0005"},
        {5, 10, 1, 4, 0, 0x12345630, 0, "-005"},
        {5, 10, 1, 4, 0, 0x00003020, 0, "  -5"},
        {5, 10, 0, 4, 0, 0x30303020, 0, "   5"},
        // Any other pad byte fills in front of the sign; left-adjust uses spaces.
        {5, 10, 1, 5, 0, 'x', 0, "xxx-5"},
        {5, 10, 0, 3, 0, 'x', 0, "xx5"},
        {5, 10, 1, 5, 1, 'x', 0, "-5   "},
    };
    return c;
}

// The longest field in the table is 256 characters, so at least 44 bytes remain to show a write
// past the end.
constexpr size_t buffer_size = 300;

TEST(FormatNumber, Fields) {
    for (const auto& c : cases()) {
        SCOPED_TRACE("value " + std::to_string(c.value) + " base " + std::to_string(c.base) +
                     " negative " + std::to_string(c.negative) + " width " +
                     std::to_string(c.width) + " left " + std::to_string(c.left_adjust) +
                     " pad " + std::to_string(c.pad) + " upper " + std::to_string(c.upper_case));
        // Two different prior contents: the field must not depend on them, and
        // every byte from N on must keep its old value (no NUL is written).
        for (char prior : {'\0', '\xA5'}) {
            char buffer[buffer_size];
            std::memset(buffer, prior, sizeof buffer);
            const int32_t length = format_number(buffer, c.value, c.base, c.negative, c.width,
                                                 c.left_adjust, c.pad, c.upper_case);
            // Must stop the test on a mismatch, because the length then sizes a string and starts
            // the index of the loop below; a negative one would turn into a huge size_t.
            ASSERT_EQ(length, static_cast<int32_t>(c.field.size()));
            EXPECT_EQ(std::string(buffer, length), c.field);
            for (size_t i = length; i < buffer_size; ++i)
                ASSERT_EQ(buffer[i], prior) << "byte " << i << " past the field";
        }
    }
}

}  // namespace
