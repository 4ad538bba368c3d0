// The decoder's outcome on exact item sequences: each data-error case and the
// edges that must still succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "boot/lzma_decode.h"
#include "boot/tests/lzma_test_support.h"

namespace {

using namespace lzma_test;

const properties image_props{1, 2, 2};

TEST(LzmaCrafted, StartBytes) {
    struct start_case {
        bytes data;
        uint32_t size;
        bool ok;
    };
    const start_case cases[] = {
        {{}, 0, false},
        {{0, 0, 0, 0}, 0, false},
        {{0, 0, 0, 0}, 16, false},
        {{0}, 16, false},
        {{0, 0, 0, 0, 0}, 0, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, true},  // first byte untested; code >= range unnoticed
        {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.data.size()) + " bytes, size " + std::to_string(c.size));
        const auto r = run_unpack(c.data, image_props, c.size);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_TRUE(r.guards_intact);
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), output_fill), static_cast<ptrdiff_t>(c.size));
    }
}

// With a size of 0 nothing is decoded, so the workspace shows the fill alone.
TEST(LzmaCrafted, WorkspaceFilledWithOneHalf) {
    for (const properties p : {properties{0, 0, 0}, properties{1, 2, 2}, properties{8, 4, 4}}) {
        SCOPED_TRACE("lc" + std::to_string(p.lc) + " lp" + std::to_string(p.lp));
        const auto r = run_unpack(bytes(5, 0), p, 0);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.guards_intact);
        EXPECT_TRUE(r.workspace_pointer_set);
        EXPECT_EQ(r.workspace.size(), lzma_probability_count(p.lc, p.lp));
        EXPECT_TRUE(std::all_of(r.workspace.begin(), r.workspace.end(), [](uint32_t e) { return e == 0x400; }));
    }
}

void literals(item_encoder& e, const char* text) {
    for (const char* c = text; *c != 0; ++c) e.literal(static_cast<uint8_t>(*c));
}

struct crafted_case {
    const char* name;
    std::function<void(item_encoder&)> items;
    uint32_t size;        // unpacked size given to the decoder
    bool ok;
    const char* written;  // expected output, up to the size or the error; the rest keeps the fill
};

TEST(LzmaCrafted, ItemSequences) {
    const crafted_case cases[] = {
        {"literals", [](item_encoder& e) { literals(e, "hello"); }, 5, true, "hello"},
        {"match at position 0", [](item_encoder& e) { e.match(1, 4); }, 4, false, ""},
        {"rep match at position 0", [](item_encoder& e) { e.rep(0, 3); }, 3, false, ""},
        {"rep3 match at position 0", [](item_encoder& e) { e.rep(3, 3); }, 3, false, ""},
        {"short rep at position 0", [](item_encoder& e) { e.short_rep(); }, 1, false, ""},
        {"short rep after a literal", [](item_encoder& e) { e.literal('x'); e.short_rep(); e.short_rep(); }, 3, true,
         "xxx"},
        {"rep after a literal: initial distance 1",
         [](item_encoder& e) { e.literal('y'); e.rep(0, 4); e.rep(2, 2); }, 7, true, "yyyyyyy"},
        {"distance one past the written bytes", [](item_encoder& e) { literals(e, "abc"); e.match(4, 2); }, 5, false,
         "abc"},
        {"distance equal to the written bytes", [](item_encoder& e) { literals(e, "abc"); e.match(3, 5); }, 8, true,
         "abcabcab"},
        {"overlapping match repeats", [](item_encoder& e) { literals(e, "ab"); e.match(2, 9); }, 11, true,
         "abababababa"},
        {"bad distance after good ones",
         [](item_encoder& e) { literals(e, "0123456789"); e.match(5, 3); e.match(14, 2); }, 20, false,
         "0123456789567"},
        {"rep of an old distance", [](item_encoder& e) {
             literals(e, "abcdefgh"); e.match(8, 2); e.match(3, 2); e.rep(1, 3); e.literal('!'); e.rep(1, 2);
         }, 18, true, "abcdefghabhaefg!fg"},
        {"matched literal after a match", [](item_encoder& e) { literals(e, "kernel"); e.match(6, 3); literals(e, "nel"); },
         12, true, "kernelkernel"},
        {"end marker first", [](item_encoder& e) { e.end_marker(); }, 10, true, ""},
        {"end marker before the size", [](item_encoder& e) { literals(e, "abc"); e.match(3, 3); e.end_marker(); }, 100,
         true, "abcabc"},
        {"end marker at the size is never read", [](item_encoder& e) { literals(e, "abc"); e.end_marker(); }, 3, true,
         "abc"},
        {"match cut at the size", [](item_encoder& e) { e.literal('z'); e.match(1, 273); }, 5, true, "zzzzz"},
        {"long match cut at the size", [](item_encoder& e) { literals(e, "0123456789abcdef"); e.match(16, 200); }, 60,
         true, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab"},
        {"data after the size", [](item_encoder& e) { literals(e, "abcdefgh"); e.match(8, 8); }, 6, true, "abcdef"},
        {"size zero ignores the items", [](item_encoder& e) { e.match(1, 4); }, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        item_encoder e(image_props);
        c.items(e);
        const bytes stream = e.finish();
        const auto r = run_unpack(stream, image_props, c.size);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_TRUE(r.guards_intact);
        const std::string written(c.written);
        ASSERT_LE(written.size(), r.output.size());
        EXPECT_EQ(std::string(r.output.begin(), r.output.begin() + static_cast<ptrdiff_t>(written.size())), written);
        EXPECT_EQ(std::count(r.output.begin() + static_cast<ptrdiff_t>(written.size()), r.output.end(), output_fill),
                  static_cast<ptrdiff_t>(r.output.size() - written.size()));
    }
}

// Distances far beyond any dictionary size a header would state are fine as
// long as they stay within the written bytes; lc 8 lp 4 run the same rules.
TEST(LzmaCrafted, FarDistanceAndWideContexts) {
    for (const properties p : {image_props, properties{8, 4, 4}, properties{0, 0, 0}}) {
        SCOPED_TRACE("lc" + std::to_string(p.lc) + " lp" + std::to_string(p.lp) + " pb" + std::to_string(p.pb));
        item_encoder e(p);
        const bytes head = random_input(150000, 9);
        for (uint8_t b : head) e.literal(b);
        e.match(150000, 273);  // back to the first byte
        e.match(149990, 100);
        e.literal(head[0]);
        e.rep(1, 20);
        const bytes stream = e.finish();
        const auto r = run_unpack(stream, p, static_cast<uint32_t>(e.plain().size()));
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.guards_intact);
        EXPECT_TRUE(r.output == e.plain());
    }
}

// Builds "prefix, n literals, tail" for the smallest n whose stream ends with a
// normalisation still due, so that the decoder needs the stream's last byte
// only for its final test.
bytes stream_with_final_normalisation(const std::function<void(item_encoder&)>& tail, bytes* plain) {
    for (int n = 2; n < 200; ++n) {
        item_encoder e(image_props);
        for (int i = 0; i < n; ++i) e.literal(static_cast<uint8_t>('a' + i % 26));
        tail(e);
        if (!e.last_bit_left_normalisation()) continue;
        *plain = e.plain();
        return e.finish();
    }
    ADD_FAILURE() << "no stream with a normalisation due at its end";
    return {};
}

TEST(LzmaCrafted, FinalNormalisation) {
    struct final_case {
        const char* name;
        std::function<void(item_encoder&)> tail;
        uint32_t extra_size;  // stated size beyond the plain bytes
    };
    const final_case cases[] = {
        {"ends on the size", [](item_encoder&) {}, 0},
        {"ends on a match", [](item_encoder& e) { e.match(2, 30); }, 0},
        {"ends on the end marker", [](item_encoder& e) { e.end_marker(); }, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes plain;
        const bytes stream = stream_with_final_normalisation(c.tail, &plain);
        ASSERT_FALSE(stream.empty());
        const uint32_t size = static_cast<uint32_t>(plain.size()) + c.extra_size;

        auto r = run_unpack(stream, image_props, size);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.output.begin()));

        // The last byte is needed only by the final test: without it the items
        // all decode, and the outcome is still a data error.
        const bytes short_stream(stream.begin(), stream.end() - 1);
        r = run_unpack(short_stream, image_props, size);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.output.begin()));
        EXPECT_TRUE(r.guards_intact);

        // Any value of that byte leaves a non-zero code behind: still success.
        bytes changed = stream;
        changed.back() ^= 0x5A;
        r = run_unpack(changed, image_props, size);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.output.begin()));
    }
}

}  // namespace
