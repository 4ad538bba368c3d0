// The decoder against streams from liblzma and the LZMA SDK encoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/lzma_decode.h"
#include "boot/tests/lzma_test_support.h"
#include "image/layout.h"

namespace {

using namespace lzma_test;

enum class encoder { liblzma, sdk };

struct named_input {
    const char* name;
    bytes data;
};

const std::vector<named_input>& inputs() {
    static const std::vector<named_input> all = [] {
        std::vector<named_input> v;
        v.push_back({"text", text_input(300 * 1024, 1)});
        v.push_back({"binary", binary_input(300 * 1024, 2)});
        v.push_back({"zeros", bytes(200 * 1024, 0)});
        v.push_back({"incompressible", random_input(100 * 1024, 3)});
        v.push_back({"one byte", bytes{0x42}});
        // A real MIPS executable; the host's own C library if that is missing.
        bytes exe = file_prefix("/usr/mips-linux-gnu/lib/libc.so.6", 512u << 10);
        if (exe.empty()) exe = file_prefix("/usr/bin/cmake", 512u << 10);
        v.push_back({"executable", std::move(exe)});
        return v;
    }();
    return all;
}

struct setting {
    encoder enc;
    properties p;
};

std::string describe(const setting& s, bool end_marker) {
    return std::string(s.enc == encoder::liblzma ? "liblzma" : "sdk") + " lc" + std::to_string(s.p.lc) + " lp" +
           std::to_string(s.p.lp) + " pb" + std::to_string(s.p.pb) + (end_marker ? " end marker" : " no marker");
}

bytes encode(const setting& s, const bytes& input, bool end_marker) {
    return s.enc == encoder::liblzma ? liblzma_encode(input, s.p, end_marker) : sdk_encode(input, s.p, end_marker);
}

TEST(LzmaDecode, WorkspaceSizeMatchesTheLayout) {
    for (uint32_t lc = 0; lc <= 8; ++lc)
        for (uint32_t lp = 0; lp <= 4; ++lp) EXPECT_EQ(lzma_probability_count(lc, lp), layout::workspace_entries(lc, lp));
    EXPECT_EQ(lzma_probability_count(1, 2), 7990u);
    EXPECT_EQ(lzma_probability_count(8, 4), 3147574u);
}

// Every stream decodes to its input through the loader's unpacking step, which
// touches exactly the workspace's N entries and the output's size.
TEST(LzmaDecode, RealEncodersRoundTrip) {
    const setting settings[] = {
        {encoder::liblzma, {3, 0, 2}}, {encoder::liblzma, {1, 2, 2}}, {encoder::liblzma, {0, 0, 0}},
        {encoder::liblzma, {4, 0, 4}}, {encoder::liblzma, {0, 4, 1}}, {encoder::sdk, {8, 4, 0}},
        {encoder::sdk, {8, 0, 4}},     {encoder::sdk, {5, 3, 1}},     {encoder::sdk, {0, 0, 3}},
        {encoder::sdk, {2, 4, 4}},
    };
    for (const auto& in : inputs()) {
        ASSERT_FALSE(in.data.empty()) << in.name;
        for (const auto& s : settings) {
            for (bool end_marker : {false, true}) {
                SCOPED_TRACE(std::string(in.name) + ", " + describe(s, end_marker));
                const bytes stream = encode(s, in.data, end_marker);
                const auto r = run_unpack(stream, s.p, static_cast<uint32_t>(in.data.size()));
                EXPECT_TRUE(r.ok);
                EXPECT_TRUE(r.guards_intact);
                EXPECT_TRUE(r.workspace_pointer_set);
                EXPECT_TRUE(r.output == in.data);
            }
        }
    }
}

TEST(LzmaDecode, LargeExecutableWithTheImageSettings) {
    bytes exe = file_prefix("/usr/bin/mips-linux-gnu-lto-dump-12", 4u << 20);
    if (exe.size() < (1u << 20)) exe = file_prefix("/usr/bin/cmake", 4u << 20);
    ASSERT_GE(exe.size(), 1u << 20);
    const properties p{1, 2, 2};
    const bytes stream = liblzma_encode(exe, p, false);
    const auto r = run_unpack(stream, p, static_cast<uint32_t>(exe.size()));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.guards_intact);
    EXPECT_TRUE(r.output == exe);
}

// The end marker stops the decoding before the stated size: success, and the
// bytes past the marker keep what they held.
TEST(LzmaDecode, EndMarkerBeforeTheSize) {
    const bytes& text = inputs()[0].data;
    for (const setting s : {setting{encoder::liblzma, {3, 0, 2}}, setting{encoder::sdk, {8, 4, 0}}}) {
        SCOPED_TRACE(describe(s, true));
        const bytes stream = encode(s, text, true);
        const uint32_t size = static_cast<uint32_t>(text.size()) + 1000;
        const auto r = run_unpack(stream, s.p, size);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.guards_intact);
        EXPECT_TRUE(std::equal(text.begin(), text.end(), r.output.begin()));
        EXPECT_EQ(std::count(r.output.begin() + text.size(), r.output.end(), output_fill), 1000);
    }
}

// Data left after the size is ignored; the first data byte is shifted out
// unseen; a proper prefix of a stream is a data error.
TEST(LzmaDecode, LeftoverFirstByteAndTruncation) {
    const properties p{3, 0, 2};
    const bytes& binary = inputs()[1].data;
    const bytes stream = liblzma_encode(binary, p, false);
    const uint32_t size = static_cast<uint32_t>(binary.size());

    bytes longer = stream;
    longer.insert(longer.end(), {0x12, 0x34, 0x56, 0x78, 0x9A});
    auto r = run_unpack(longer, p, size);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.output == binary);

    const uint32_t half = size / 2;
    r = run_unpack(stream, p, half);  // the size cuts the stream's own items
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), binary.begin()));

    for (uint8_t first : {0x01, 0x7F, 0xFF}) {
        bytes changed = stream;
        changed[0] = first;
        r = run_unpack(changed, p, size);
        EXPECT_TRUE(r.ok) << int(first);
        EXPECT_TRUE(r.output == binary) << int(first);
    }

    for (size_t cut : {size_t{5}, size_t{6}, stream.size() / 3, stream.size() - 5, stream.size() - 2,
                       stream.size() - 1}) {
        const bytes prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        r = run_unpack(prefix, p, size);
        EXPECT_FALSE(r.ok) << "cut at " << cut;
        EXPECT_TRUE(r.guards_intact) << "cut at " << cut;
    }
}

}  // namespace
