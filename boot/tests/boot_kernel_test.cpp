// The boot sequence against the recording host platform. The emulated board
// always unpacks to the aligned load address; here the output can start
// anywhere, which shows how the cache loop finds its first and last line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/boot.h"
#include "image/data_area.h"
#include "image/layout.h"
#include "lzma_test_support.h"
#include "platform/platform.h"

namespace {

using lzma_test::bytes;

bytes alone_stream(const bytes& data, uint32_t header_size) {
    bytes s = {0x5d, 0, 0, 0x80, 0};  // lc 3, lp 0, pb 2, 8 MiB dictionary
    for (int i = 0; i < 8; ++i) s.push_back(i < 4 ? static_cast<uint8_t>(header_size >> (8 * i)) : 0);
    const bytes raw = lzma_test::liblzma_encode(data, {3, 0, 2}, false);
    s.insert(s.end(), raw.begin(), raw.end());
    return s;
}

struct boot_run {
    bool halted;
    std::string line;
    std::vector<host::event> cache_events;
    bool entered;
    uintptr_t entry;
};

// Boots the stream with the kernel output at `output`; the workspace gets a
// buffer of its own.
boot_run boot(const bytes& stream, uint8_t* output) {
    host::reset();
    std::vector<uint32_t> workspace(layout::workspace_entries(3, 0));
    host::state.stream_begin = stream.data();
    host::state.stream_end = stream.data() + stream.size();
    host::state.workspace = workspace.data();
    host::state.kernel_output = output;
    const bool halted = HOST_RUN_UNTIL_SPIN(boot_kernel(1, 2, 3, 4));
    boot_run r{halted, host::state.line, {}, false, 0};
    for (const auto& e : host::state.events) {
        if (e.kind == host::event_kind::cache_d || e.kind == host::event_kind::cache_i) r.cache_events.push_back(e);
        if (e.kind == host::event_kind::enter_kernel) {
            r.entered = true;
            r.entry = e.address;
        }
    }
    return r;
}

const std::string banner =
    "\n\r\n\rCorvane kernel loader for AR7XXX/AR9XXX\n\rCopyright (C) 2027 Corvane Networks. All rights reserved.\n\r";

}  // namespace

TEST(BootSequence, CacheLoopCoversTheLinesOfAnUnalignedOutput) {
    struct line_case {
        uint32_t offset;  // of the output from a line boundary
        uint32_t size;
        uint32_t lines;
    };
    const line_case cases[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 32, 1}, {0, 33, 2}, {5, 27, 1}, {5, 28, 2}, {31, 1, 1}, {31, 2, 2}, {17, 100, 4},
    };
    alignas(64) static uint8_t output[4096];
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        const bytes kernel = lzma_test::text_input(c.size, c.size);
        const bytes stream = alone_stream(kernel, c.size);
        uint8_t* const base = output + 64 + c.offset;
        const boot_run r = boot(stream, base);
        ASSERT_FALSE(r.halted) << r.line;
        ASSERT_TRUE(r.entered);
        EXPECT_EQ(r.entry, reinterpret_cast<uintptr_t>(base));
        EXPECT_EQ(load_address, reinterpret_cast<uintptr_t>(base));
        EXPECT_EQ(bytes(base, base + c.size), kernel);
        ASSERT_EQ(r.cache_events.size(), 2u * c.lines);
        const uintptr_t first_line = reinterpret_cast<uintptr_t>(base) & ~uintptr_t{CACHE_LINE_SIZE - 1};
        for (uint32_t i = 0; i < c.lines; ++i) {
            EXPECT_EQ(r.cache_events[2 * i].kind, host::event_kind::cache_d);
            EXPECT_EQ(r.cache_events[2 * i + 1].kind, host::event_kind::cache_i);
            EXPECT_EQ(r.cache_events[2 * i].address, first_line + i * CACHE_LINE_SIZE);
            EXPECT_EQ(r.cache_events[2 * i + 1].address, first_line + i * CACHE_LINE_SIZE);
        }
        EXPECT_EQ(host::state.kernel_args[0], 1u);
        EXPECT_EQ(host::state.kernel_args[3], 4u);
    }
}

TEST(BootSequence, SizeLimitIsTheRoomBelowTheLinkAddress) {
    // Exactly the room is unpacked (here the short stream then runs out);
    // one byte more is refused before anything is unpacked.
    std::vector<uint8_t> output(layout::kernel_room);
    const bytes kernel = lzma_test::text_input(100, 1);
    const boot_run at_room = boot(alone_stream(kernel, layout::kernel_room), output.data());
    EXPECT_TRUE(at_room.halted);
    EXPECT_EQ(at_room.line.substr(0, banner.size() + 24), banner + "Decompressing kernel... ");
    EXPECT_TRUE(at_room.cache_events.empty());

    const boot_run over = boot(alone_stream(kernel, layout::kernel_room + 1), output.data());
    EXPECT_TRUE(over.halted);
    EXPECT_EQ(over.line, banner + "Kernel too large to unpack below the loader!\n\r\n\rSystem halted!\n\r");
    EXPECT_TRUE(over.cache_events.empty());
    EXPECT_EQ(decoder_state.workspace, nullptr);  // the unpacking never started
}
