/*
 * Checks serial_send_byte and console_write against the log of port accesses kept in host::state.
 * Most tests build the full list of expected status reads and stores and compare it in order; two
 * compare just the resulting text. Status reads take their values from lsr_script and give 0x20,
 * meaning ready, once the script has run out. The log and the script are shared state, so
 * host::reset has to come before each run, and before the script is set.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "console/console.h"

namespace {

using host::event;
using host::event_kind;

// Repeated here because the constants in serial.cpp sit in an unnamed namespace and cannot be seen
// from this file.
constexpr uint32_t thr = 0x00;
constexpr uint32_t lsr = 0x14;

bool same_event(const event& a, const event& b) {
    return a.kind == b.kind && a.address == b.address && a.value == b.value;
}

// Every character word as the port sees it with LSR always ready: one read,
// the store, one read.
std::vector<event> ready_port_events(const std::vector<uint32_t>& words) {
    std::vector<event> events;
    for (uint32_t word : words) {
        events.push_back({event_kind::uart_read, lsr, 0x20});
        events.push_back({event_kind::uart_write, thr, word});
        events.push_back({event_kind::uart_read, lsr, 0x20});
    }
    return events;
}

void expect_events(const std::vector<event>& expected) {
    const auto& actual = host::state.events;
    // Stops on a different count, since the loop indexes both lists; a single extra or missing
    // status read is enough to fail.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(same_event(actual[i], expected[i]))
            << "event " << i << ": kind " << static_cast<int>(actual[i].kind) << " offset 0x"
            << std::hex << actual[i].address << " value 0x" << actual[i].value;
    }
}

struct write_case {
    const char* name;
    std::string bytes;  // the buffer (null buffer when empty and count <= 0)
    int32_t count;
    // Full 32-bit words, because the byte is sign-extended before the store: 0x80 goes out as
    // 0xFFFFFF80, while 0x7F stays 0x7F.
    std::vector<uint32_t> words;  // character words stored into THR, in order
};

TEST(ConsoleWrite, CharacterWordsAndLineFeedRule) {
    // A carriage return is added after every line feed, even next to one already in the text, so
    // CR LF becomes CR LF CR. 0x8A differs from a line feed only in its top bit and gets none.
    // Strings holding a NUL are given an explicit length, as they would otherwise end at it.
    const std::vector<write_case> cases = {
        {"lone NUL is dropped", std::string("\0", 1), 1, {}},
        {"NULs in a longer run are sent", std::string("\0\0", 2), 2, {0x00, 0x00}},
        {"NUL then letter", std::string("\0A", 2), 2, {0x00, 0x41}},
        {"one letter", "x", 1, {0x78}},
        {"0x7F keeps bits 31..8 clear", "\x7F", 1, {0x7F}},
        {"0x80 is sign-extended", "\x80", 1, {0xFFFFFF80}},
        {"0x8A is no line feed", "\x8A", 1, {0xFFFFFF8A}},
        {"0xFF then LF", "\xFF\n", 2, {0xFFFFFFFF, 0x0A, 0x0D}},
        {"lone LF", "\n", 1, {0x0A, 0x0D}},
        {"CR LF", "\r\n", 2, {0x0D, 0x0A, 0x0D}},
        {"LF CR keeps both CRs", "\n\r", 2, {0x0A, 0x0D, 0x0D}},
        {"two LFs", "\n\n", 2, {0x0A, 0x0D, 0x0A, 0x0D}},
        {"count shorter than the buffer", "abc", 2, {0x61, 0x62}},
        {"count 0", "", 0, {}},
        {"count -1", "", -1, {}},
        {"count INT32_MIN", "", INT32_MIN, {}},
    };
    for (const auto& c : cases) {
        // The first parameter is ignored, so the events must be the same for all three values.
        for (uint32_t unused : {0u, 0xFFFFFFFFu, 0x12345678u}) {
            SCOPED_TRACE(std::string(c.name) + ", first word " + std::to_string(unused));
            host::reset();
            // A null buffer with count <= 0 shows that nothing is read.
            const char* buffer = c.bytes.empty() ? nullptr : c.bytes.data();
            console_write(unused, buffer, c.count);
            expect_events(ready_port_events(c.words));
        }
    }
}

TEST(ConsoleWrite, HaltMessageReachesTheLineWithCarriageReturns) {
    host::reset();
    const char message[] = "\nSystem halted!\n";
    // Leaves out the terminator, which would be sent as a character here because the count is not
    // 1.
    console_write(0, message, sizeof(message) - 1);
    EXPECT_EQ(host::state.line, "\n\rSystem halted!\n\r");
}

TEST(ConsoleWrite, AllByteValuesGoOutUnchanged) {
    host::reset();
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    // With 256 bytes in one call the NUL at the front is sent too. The line keeps the low byte of
    // each stored word, so sign extension does not show here.
    console_write(0, bytes.data(), static_cast<int32_t>(bytes.size()));
    std::string expected;
    for (char b : bytes) {
        expected.push_back(b);
        if (b == '\n') expected.push_back('\r');
    }
    EXPECT_EQ(host::state.line, expected);
}

// LSR values that are busy (bit 0x20 clear) and ready, with other bits noisy.
TEST(SerialSendByte, WaitsForTheHoldingRegisterBeforeAndAfterTheStore) {
    struct busy_case {
        const char* name;
        std::vector<uint32_t> lsr_script;
        size_t reads_before;  // LSR reads up to and including the first ready one
        size_t reads_after;
    };
    // In the last row 0xDF has every low bit but 0x20 set and counts as busy, as do 0x40 and 0x01.
    // 0x21 is the first ready value, at the fourth read; after the store 0xDF is busy again and
    // 0xFFFFFFFF ready, which makes two reads.
    const std::vector<busy_case> cases = {
        {"ready at once", {}, 1, 1},
        {"busy before", {0x00, 0x00, 0x20}, 3, 1},
        {"busy after", {0x20, 0x00, 0x00, 0x00, 0x60}, 1, 4},
        {"other bits ignored", {0xDF, 0x40, 0x01, 0x21, 0xDF, 0xFFFFFFFF}, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::reset();
        host::state.lsr_script = c.lsr_script;
        const uint32_t word = 0xA5A5A541;  // bits 31..8 are stored too
        serial_send_byte(word);

        std::vector<event> expected;
        // Runs on across the store, because the waits before and after it draw from the same
        // script.
        size_t read = 0;
        auto lsr_value = [&](size_t i) { return i < c.lsr_script.size() ? c.lsr_script[i] : 0x20; };
        for (size_t i = 0; i < c.reads_before; ++i, ++read)
            expected.push_back({event_kind::uart_read, lsr, lsr_value(read)});
        expected.push_back({event_kind::uart_write, thr, word});
        for (size_t i = 0; i < c.reads_after; ++i, ++read)
            expected.push_back({event_kind::uart_read, lsr, lsr_value(read)});
        expect_events(expected);
    }
}

TEST(ConsoleWrite, BusyPortDelaysEachCharacterButChangesNothing) {
    host::reset();
    // First character: 2 busy reads before, 1 after. Second: ready at once,
    // then 3 busy reads after its store. The CR after LF: ready.
    host::state.lsr_script = {0x00, 0x00, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x20};
    // Two bytes make three stores. The nine scripted values cover four reads for the letter and
    // five for the line feed; the two reads around the carriage return come after the script's end
    // and are ready.
    console_write(0, "a\n", 2);
    const std::vector<event> expected = {
        {event_kind::uart_read, lsr, 0x00}, {event_kind::uart_read, lsr, 0x00},
        {event_kind::uart_read, lsr, 0x20}, {event_kind::uart_write, thr, 0x61},
        {event_kind::uart_read, lsr, 0x20},
        {event_kind::uart_read, lsr, 0x20}, {event_kind::uart_write, thr, 0x0A},
        {event_kind::uart_read, lsr, 0x00}, {event_kind::uart_read, lsr, 0x00},
        {event_kind::uart_read, lsr, 0x00}, {event_kind::uart_read, lsr, 0x20},
        {event_kind::uart_read, lsr, 0x20}, {event_kind::uart_write, thr, 0x0D},
        {event_kind::uart_read, lsr, 0x20},
    };
    expect_events(expected);
}

}  // namespace
