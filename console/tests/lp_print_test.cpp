/*
 * Runs lp_Print on formats and argument words and compares the text that arrives at the port, so
 * expected lines show a carriage return after each line feed and lack a NUL written alone. Most
 * tables go through check_cases, which calls print for each row and also demands a normal return.
 * The table of fatal stops calls print itself, because there the run must end in a spin. One test
 * enters through console_print instead, to cover the gathering of ordinary arguments into words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"

namespace {

using namespace std::string_literals;
using words = std::vector<platform::arg_word>;

platform::arg_word word_of(const char* text) { return reinterpret_cast<platform::arg_word>(text); }
// Goes through uint32_t so that a negative number fills just the low 32 bits: -5 becomes
// 0xFFFFFFFB, with no sign bits above it where the word is wider.
platform::arg_word word_of(int32_t number) { return static_cast<uint32_t>(number); }

struct printed {
    bool fatal;
    std::string line;
};

// Resets the host state first, so the line holds the output of this run alone, and returns a copy
// of it that a later reset cannot change.
printed print(const std::string& format, const words& args) {
    host::reset();
    // A spare word past the given ones is never read by a correct engine;
    // the tables below show that by a trailing conversion where it matters.
    words padded = args;
    // As a %d this word would print -286331154. In "%q%d" with the single word 9, an engine that
    // let %q take a word would therefore print that number and not the expected "q9".
    padded.push_back(0xEEEEEEEE);
    const bool spun = HOST_RUN_UNTIL_SPIN(lp_Print(format.c_str(), padded.data()));
    return {spun, host::state.line};
}

struct print_case {
    std::string format;
    words args;
    std::string line;  // exactly what reaches the port
};

// Uses EXPECT checks so that one failing row does not hide the results of the rows after it.
void check_cases(const std::vector<print_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("format \"" + c.format + "\"");
        const printed out = print(c.format, c.args);
        EXPECT_FALSE(out.fatal);
        EXPECT_EQ(out.line, c.line);
    }
}

const std::string spaces(size_t n) { return std::string(n, ' '); }

TEST(LpPrint, FlagsWidthAndTheirOrder) {
    // The accepted order is l, minus, one zero, width digits, a dot with digits, then the letter.
    // In "%0-5d|%d" the zero is taken as the flag, so the minus is already the letter: it is
    // printed, "5d|" follows as plain text, and the real %d gets 42. In "%005d" the second zero
    // merely starts the width 05.
    check_cases({
        {"%5d", {42}, "   42"},
        {"%-5d", {42}, "42   "},
        {"%05d", {42}, "00042"},
        {"%-05d", {42}, "42   "},
        {"%05d", {word_of(-5)}, "-0005"},
        {"%5d", {word_of(-5)}, "   -5"},
        {"%-5d", {word_of(-5)}, "-5   "},
        {"%00d", {42}, "42"},
        {"%005d", {42}, "00042"},
        {"%ld", {5}, "5"},
        {"%l-5d", {5}, "5    "},
        // A flag out of order is the letter and takes no word: the trailing
        // %d then gets the first word.
        {"%lld|%d", {5}, "ld|5"},
        {"%08lx|%d", {5}, "lx|5"},
        {"%-ld|%d", {5}, "ld|5"},
        {"%0-5d|%d", {42}, "-5d|42"},
        {"%--5d|%d", {42}, "-5d|42"},
        {"%5.3d", {42}, "   42"},
        {"%.x", {42}, "2a"},
        {"%..x|%d", {42}, ".x|42"},
        {"%%", {}, "%"},
        {"%5%", {}, "%"},
        {"%-05.7%|%d", {3}, "%|3"},
        {"%i%d", {7}, "i7"},
        {"%q%d", {9}, "q9"},
        {"%p%B%C%S%d", {1}, "pBCS1"},
        {"%\x80%\xFF%d", {2}, "\x80\xFF" "2"},
        {"%\n%d", {4}, "\n\r4"},
    });
}

TEST(LpPrint, WidthWrapsAt32Bits) {
    // The width is built up modulo 2^32 and then read as signed. 4294967306 leaves 10, hence eight
    // spaces before 42, while 2147483648 becomes the most negative number and 4294967295 becomes
    // -1, neither of which pads.
    check_cases({
        {"%4294967306d", {42}, spaces(8) + "42"},
        {"%4294967297d", {42}, "42"},
        {"%4294967295d", {42}, "42"},
        {"%2147483648s", {word_of("hi")}, "hi"},
        {"%-2147483648s", {word_of("hi")}, "hi"},
        {"%2147483648d", {42}, "42"},
        {"%42949673060d", {7}, spaces(99) + "7"},  // 42949673060 mod 2^32 = 100
    });
}

TEST(LpPrint, NumericConversions) {
    // A width of 256 is the largest that still prints. For -7 with a zero flag it is made up of
    // the sign, 254 zeros and the digit.
    check_cases({
        {"%d", {0x80000000}, "-2147483648"},
        {"%d", {0xFFFFFFFF}, "-1"},
        {"%D", {0xFFFFFFFF}, "-1"},
        {"%u", {0xFFFFFFFF}, "4294967295"},
        {"%U", {0xFFFFFFFF}, "4294967295"},
        {"%o", {0xFFFFFFFF}, "37777777777"},
        {"%O", {0xFFFFFFFF}, "37777777777"},
        {"%b", {0xFFFFFFFF}, std::string(32, '1')},
        {"%x", {0xFFFFFFFF}, "ffffffff"},
        {"%X", {0xFFFFFFFF}, "FFFFFFFF"},
        {"%X", {0xabcdef}, "ABCDEF"},
        {"%b %o %O %d %D %u %U %x %X", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "0 0 0 0 0 0 0 0 0"},
        {"%d", {0x7FFFFFFF}, "2147483647"},
        {"%u", {0x80000000}, "2147483648"},
        {"%08b", {5}, "00000101"},
        {"%256d", {42}, spaces(254) + "42"},
        {"%-256x", {255}, "ff" + spaces(254)},
        {"%0256d", {word_of(-7)}, "-" + std::string(254, '0') + "7"},
#if UINTPTR_MAX > 0xFFFFFFFFu
        // A host word is wider than 32 bits: only its low 32 bits count.
        {"%d %u", {0xDEADBEEF0000002Aull, 0x00000001FFFFFFFFull}, "42 4294967295"},
#endif
    });
}

TEST(LpPrint, CharacterConversion) {
    // The low byte of the word is the character: 0x41424344 prints D. The zero flag does not
    // change the padding, which stays spaces. A NUL without padding makes a one-byte write, which
    // console_write drops; with width 2 the write has two bytes and the NUL goes out.
    check_cases({
        {"%c", {0x41424344}, "D"},
        {"%3c", {0x41}, "  A"},
        {"%-3c", {0x41}, "A  "},
        {"%03c", {0x41}, "  A"},
        {"%0c", {0x41}, "A"},
        {"%1c", {0x41}, "A"},
        {"%-1c", {0x41}, "A"},
        {"%c", {0}, ""},
        {"%1c", {0}, ""},
        {"%c", {0xFFFFFF00}, ""},
        {"%2c", {0}, " \0"s},
        {"%-2c", {0}, "\0 "s},
        {"%c", {0x0A}, "\n\r"},
        {"%c", {0xFF}, "\xFF"},
        {"%256c", {0x41}, spaces(255) + "A"},
        {"%-256c", {0x41}, "A" + spaces(255)},
        // A negative width counts as 1.
        {"%2147483648c", {0x41}, "A"},
        {"%-4294967295c", {0x41}, "A"},
    });
}

TEST(LpPrint, StringConversion) {
    const std::string s256(256, 's');
    // Width pads but never shortens, and the digits after the dot have no effect, so "%.2s" still
    // prints all of hello. Text taken from an argument is not scanned for conversions: a "%d"
    // inside it comes out as it is.
    check_cases({
        {"%s", {word_of("hello")}, "hello"},
        {"%10s", {word_of("hello")}, spaces(5) + "hello"},
        {"%-10s", {word_of("hello")}, "hello" + spaces(5)},
        {"%010s", {word_of("hello")}, spaces(5) + "hello"},
        {"%2s", {word_of("hello")}, "hello"},
        {"%.2s", {word_of("hello")}, "hello"},
        {"%s", {word_of("")}, ""},
        {"%1s", {word_of("")}, " "},
        {"%-1s", {word_of("")}, " "},
        {"%s", {word_of("a\nb")}, "a\n\rb"},
        {"%s", {word_of("%d")}, "%d"},
        {"%s", {word_of(s256.c_str())}, s256},
        {"%256s", {word_of(s256.c_str())}, s256},
        {"%-256s", {word_of("hi")}, "hi" + spaces(254)},
        {"%256s", {word_of("hi")}, spaces(254) + "hi"},
    });
}

TEST(LpPrint, LiteralRunsAndEndOfFormat) {
    const std::string l256(256, 'a');
    // The limit of 256 holds for one run or field, not for the whole output: 256 letters, a number
    // and 256 more letters print in full. A format that ends inside a conversion drops the
    // unfinished part and returns normally.
    check_cases({
        {"", {}, ""},
        {l256, {}, l256},
        {"%d" + l256, {7}, "7" + l256},
        {"%%" + l256, {}, "%" + l256},
        {l256 + "%d" + l256, {7}, l256 + "7" + l256},
        {"abc%", {}, "abc"},
        {"abc%-0", {}, "abc"},
        {"abc%05", {}, "abc"},
        {"abc%5.", {}, "abc"},
        {"abc%5.3", {}, "abc"},
        {"abc%l", {}, "abc"},
        {"a\nb\n", {}, "a\n\rb\n\r"},
        {"\r\n", {}, "\r\n\r"},
        {"\x8A\xFF", {}, "\x8A\xFF"},
        {"%d %s %c", {1, word_of("two"), 0x43}, "1 two C"},
        {"Starting kernel at %08x...\n\n", {KERNEL_LOAD_ADDR},
         "Starting kernel at 80060000...\n\r\n\r"},
    });
}

TEST(LpPrint, ConsolePrintGathersWordsInOrder) {
    host::reset();
    console_print("Starting kernel at %08x...\n\n", KERNEL_LOAD_ADDR);
    EXPECT_EQ(host::state.line, "Starting kernel at 80060000...\n\r\n\r");

    host::reset();
    // Mixes a negative int, a pointer, a char and an unsigned value, so a word that is lost,
    // swapped or wrongly converted shows in the line.
    console_print("%d %s %c %d", -5, "two", 'C', 0u);
    EXPECT_EQ(host::state.line, "-5 two C 0");

    host::reset();
    console_print("no words\n");
    EXPECT_EQ(host::state.line, "no words\n\r");
}

struct fatal_case {
    std::string format;
    words args;
    std::string before;  // what is on the line before the fatal message
};

TEST(LpPrint, FatalStopSendsNothingOfTheRefusedPiece) {
    const std::string l256(256, 'a');
    const std::string l257(257, 'a');
    const std::string s257(257, 's');
    // A piece that is too long is refused whole, not cut at 256, while the pieces before it have
    // already been sent. In the third row "ab", the line break and 7 go out, the run of 257
    // letters stops the engine, and the last %d is not reached. A string of 257 characters is
    // refused even when its width wraps to a negative number.
    const std::vector<fatal_case> cases = {
        {l257, {}, ""},
        {"%d" + l257, {7}, "7"},
        {"ab\n%d" + l257 + "%d", {7, 8}, "ab\n\r7"},
        {l256 + "%%" + l257, {}, l256 + "%"},
        {"%257d", {42}, ""},
        {"%-257x", {42}, ""},
        {"%0257u", {42}, ""},
        {"%4294967553d", {42}, ""},  // wraps to 257
        {"x%2147483647d", {42}, "x"},
        {"%257c", {0x41}, ""},
        {"%-257c", {0x41}, ""},
        {"%s", {word_of(s257.c_str())}, ""},
        {"%-2147483648s", {word_of(s257.c_str())}, ""},
        {"%300s", {word_of(s257.c_str())}, ""},
        {"%257s", {word_of("hi")}, ""},
        {"%-257s", {word_of("")}, ""},
        {"%s|%257d", {word_of("ok"), 1}, "ok|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("format \"" + c.format.substr(0, 40) + "\"");
        const printed out = print(c.format, c.args);
        EXPECT_TRUE(out.fatal);
        EXPECT_EQ(out.line, c.before + "fatal error in lp_Print!");
        // Needed before back(), which must not be called on an empty list.
        ASSERT_FALSE(host::state.events.empty());
        // The spin has to be the last event: nothing may touch the port once the engine has
        // stopped.
        EXPECT_EQ(host::state.events.back().kind, host::event_kind::spin);
    }
}

}  // namespace
