// The format engine against a recording console_write, linked in place of
// the real one: shows where each write comes from and how long it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"

namespace {

// Keeps the pointer as well as a copy of the bytes: the pointer tells where the write came from,
// and the copy holds the text as it was during the call, whatever happens to that memory later.
struct recorded_write {
    uint32_t unused;
    const char* buffer;
    int32_t count;
    std::string bytes;
};

// Global because console_write has a fixed signature with no room for a context; it must be
// cleared before each run.
std::vector<recorded_write> writes;

}  // namespace

// The raw count is stored for checking, but bytes are copied only when it is positive, since a
// negative count would become a huge string length.
extern "C" void console_write(uint32_t unused, const char* buffer, int32_t count) {
    writes.push_back({unused, buffer, count, count > 0 ? std::string(buffer, count) : ""});
}

namespace {

using namespace std::string_literals;
using words = std::vector<platform::arg_word>;

platform::arg_word word_of(const char* text) { return reinterpret_cast<platform::arg_word>(text); }

enum class source { format, field, closing, fatal };

struct expected_write {
    source from;
    size_t offset;  // into the format, for writes straight from it
    std::string bytes;
};

expected_write run(size_t offset, std::string bytes) { return {source::format, offset, bytes}; }
expected_write field(std::string bytes) { return {source::field, 0, bytes}; }
// The s suffix keeps the NUL as a one-character string; a plain literal would convert to an empty
// one.
const expected_write closing{source::closing, 0, "\0"s};
const expected_write fatal{source::fatal, 0, "fatal error in lp_Print!"};

struct calls_case {
    std::string format;
    words args;
    std::vector<expected_write> calls;
};

TEST(LpPrintCalls, EachRunAndFieldIsOneWrite) {
    const std::string l256(256, 'a');
    const std::string l257(257, 'a');
    // Empty runs are written too, so "%d%d" makes six writes. An unknown letter is sent from the
    // format itself: in "a%-05.3qb" the q lies at offset 7.
    const std::vector<calls_case> cases = {
        {"", {}, {run(0, ""), closing}},
        {"hello\n", {}, {run(0, "hello\n"), closing}},
        {"abc%dxyz", {7}, {run(0, "abc"), field("7"), run(5, "xyz"), closing}},
        {"%d%d", {1, 2}, {run(0, ""), field("1"), run(2, ""), field("2"), run(4, ""), closing}},
        {"%%", {}, {run(0, ""), run(1, "%"), run(2, ""), closing}},
        {"a%-05.3qb", {}, {run(0, "a"), run(7, "q"), run(8, "b"), closing}},
        {"%08x!", {0x80060000}, {run(0, ""), field("80060000"), run(4, "!"), closing}},
        {"%3c", {'A'}, {run(0, ""), field("  A"), run(3, ""), closing}},
        {"%c", {0}, {run(0, ""), field("\0"s), run(2, ""), closing}},
        {"%s", {word_of("")}, {run(0, ""), field(""), run(2, ""), closing}},
        {"%-4s.", {word_of("ab")}, {run(0, ""), field("ab  "), run(4, "."), closing}},
        {"abc%5.", {}, {run(0, "abc"), run(6, ""), closing}},
        {"abc%", {}, {run(0, "abc"), run(4, ""), closing}},
        {l256, {}, {run(0, l256), closing}},
        {l257, {}, {fatal}},
        {"x%d" + l257, {7}, {run(0, "x"), field("7"), fatal}},
        {"%257d", {7}, {run(0, ""), fatal}},
        {"%257c", {'A'}, {run(0, ""), fatal}},
        {"%s", {word_of(l257.c_str())}, {run(0, ""), fatal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("format \"" + c.format.substr(0, 40) + "\"");
        host::reset();
        writes.clear();
        const char* format = c.format.c_str();
        words args = c.args;
        // Gives data() a real element to point to even in rows without arguments.
        args.push_back(0);
        const bool spun = HOST_RUN_UNTIL_SPIN(lp_Print(format, args.data()));
        // Rows that end in the fatal message must spin instead of returning, and they have no
        // closing write.
        EXPECT_EQ(spun, c.calls.back().from == source::fatal);

        ASSERT_EQ(writes.size(), c.calls.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            SCOPED_TRACE("write " + std::to_string(i));
            const auto& actual = writes[i];
            const auto& expected = c.calls[i];
            EXPECT_EQ(actual.unused, 0u);
            EXPECT_EQ(actual.count, static_cast<int32_t>(expected.bytes.size()));
            EXPECT_EQ(actual.bytes, expected.bytes);
            // The end is included because an empty last run points at the terminator, as offset 4
            // does in "%d%d".
            const bool in_format =
                actual.buffer >= format && actual.buffer <= format + c.format.size();
            switch (expected.from) {
                case source::format:
                    // Comparing addresses proves that literal text is passed on in place, not
                    // copied first.
                    EXPECT_EQ(actual.buffer, format + expected.offset);
                    break;
                case source::field:
                case source::closing:
                    EXPECT_FALSE(in_format);
                    break;
                case source::fatal:
                    EXPECT_FALSE(in_format);
                    // The message has 24 characters, so index 24 is the byte just after it.
                    EXPECT_EQ(actual.buffer[24], '\0');  // kept NUL-terminated
                    break;
            }
        }
    }
}

}  // namespace
