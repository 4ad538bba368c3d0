#include <gtest/gtest.h>

#include <vector>

#include "boot/stream_header.h"
#include "image/data_area.h"
#include "platform/platform.h"

namespace {

struct header_case {
    const char* name;
    std::vector<uint8_t> header;  // 13 bytes
    bool valid;
    uint32_t lc, lp, pb;
    uint32_t size;
};

std::vector<uint8_t> header_with(uint8_t properties, std::vector<uint8_t> dict, std::vector<uint8_t> size) {
    std::vector<uint8_t> h{properties};
    h.insert(h.end(), dict.begin(), dict.end());
    h.insert(h.end(), size.begin(), size.end());
    return h;
}

const std::vector<uint8_t> dict_8m{0x00, 0x00, 0x80, 0x00};
const std::vector<uint8_t> size_small{0x10, 0, 0, 0, 0, 0, 0, 0};

TEST(StreamHeader, PropertiesSizeAndStreamWords) {
    const header_case cases[] = {
        {"this image", {0x6D, 0x00, 0x00, 0x80, 0x00, 0xB2, 0xFA, 0x2E, 0x01, 0, 0, 0, 0}, true, 1, 2, 2, 0x012EFAB2},
        {"p 0", header_with(0, dict_8m, size_small), true, 0, 0, 0, 0x10},
        {"p 8", header_with(8, dict_8m, size_small), true, 8, 0, 0, 0x10},
        {"p 9", header_with(9, dict_8m, size_small), true, 0, 1, 0, 0x10},
        {"p 44", header_with(44, dict_8m, size_small), true, 8, 4, 0, 0x10},
        {"p 45", header_with(45, dict_8m, size_small), true, 0, 0, 1, 0x10},
        {"p 0x5d", header_with(0x5D, dict_8m, size_small), true, 3, 0, 2, 0x10},
        {"p 224", header_with(224, dict_8m, size_small), true, 8, 4, 4, 0x10},
        {"p 225", header_with(225, dict_8m, {1, 2, 3, 4, 0, 0, 0, 0}), false, 0, 0, 0, 0x04030201},
        {"p 255", header_with(255, dict_8m, {0xB2, 0xFA, 0x2E, 0x01, 0, 0, 0, 0}), false, 0, 0, 0, 0x012EFAB2},
        {"size bytes in order", header_with(0x5D, dict_8m, {1, 2, 3, 4, 0, 0, 0, 0}), true, 3, 0, 2, 0x04030201},
        {"high size half dropped", header_with(0x5D, dict_8m, {1, 2, 3, 4, 0xFF, 0x12, 0x80, 0x01}), true, 3, 0, 2,
         0x04030201},
        {"zero size", header_with(0x5D, dict_8m, {0, 0, 0, 0, 0, 0, 0, 0}), true, 3, 0, 2, 0},
        {"unstated-size marker", header_with(0x5D, dict_8m, std::vector<uint8_t>(8, 0xFF)), true, 3, 0, 2,
         0xFFFFFFFF},
        {"dictionary all zero", header_with(0x6D, {0, 0, 0, 0}, {0xB2, 0xFA, 0x2E, 0x01, 0, 0, 0, 0}), true, 1, 2, 2,
         0x012EFAB2},
        {"dictionary all ff", header_with(0x6D, {0xFF, 0xFF, 0xFF, 0xFF}, {0xB2, 0xFA, 0x2E, 0x01, 0, 0, 0, 0}), true,
         1, 2, 2, 0x012EFAB2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.header.size(), 13u);
        host::reset();
        // A stream longer than its header; the reader must stop after 13 bytes.
        std::vector<uint8_t> stream(c.header);
        stream.insert(stream.end(), {0x00, 0x11, 0x22});
        host::state.stream_begin = stream.data();
        host::state.stream_end = stream.data() + stream.size();
        // Stale values that the step must overwrite (a valid header) or keep.
        stream_left = 0x12345678;
        stream_cursor = nullptr;
        decoder_state = {7, 7, 7, nullptr};
        unpacked_size = 0xCAFEF00D;

        EXPECT_EQ(read_stream_header(), c.valid);
        EXPECT_EQ(stream_cursor, stream.data() + 13);
        EXPECT_EQ(stream_left, stream.size() - 13);
        EXPECT_EQ(unpacked_size, c.size);
        if (c.valid) {
            EXPECT_EQ(decoder_state.lc, c.lc);
            EXPECT_EQ(decoder_state.lp, c.lp);
            EXPECT_EQ(decoder_state.pb, c.pb);
        } else {
            EXPECT_EQ(decoder_state.lc, 7u);
            EXPECT_EQ(decoder_state.lp, 7u);
            EXPECT_EQ(decoder_state.pb, 7u);
        }
        EXPECT_EQ(decoder_state.workspace, nullptr);
    }
}

TEST(StreamHeader, EveryValidPropertiesByteSplits) {
    for (uint32_t p = 0; p < 225; ++p) {
        host::reset();
        std::vector<uint8_t> stream = header_with(static_cast<uint8_t>(p), dict_8m, size_small);
        host::state.stream_begin = stream.data();
        host::state.stream_end = stream.data() + stream.size();
        ASSERT_TRUE(read_stream_header()) << p;
        EXPECT_EQ(decoder_state.lc, p % 9) << p;
        EXPECT_EQ(decoder_state.lp, (p % 45) / 9) << p;
        EXPECT_EQ(decoder_state.pb, p / 45) << p;
        EXPECT_EQ(stream_left, 0u);
    }
}

TEST(StreamHeader, NextByteIsZeroExtendedAndMovesBothWords) {
    host::reset();
    const uint8_t bytes[] = {0xFF, 0x80, 0x7F};
    stream_cursor = bytes;
    stream_left = 3;
    EXPECT_EQ(stream_next_byte(), 0xFFu);
    EXPECT_EQ(stream_next_byte(), 0x80u);
    EXPECT_EQ(stream_cursor, bytes + 2);
    EXPECT_EQ(stream_left, 1u);
    EXPECT_EQ(stream_next_byte(), 0x7Fu);
    EXPECT_EQ(stream_left, 0u);
}

}  // namespace
