// Whole boots of real boot images on the emulated board.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr uint32_t load_addr = KERNEL_LOAD_ADDR;
constexpr uint32_t link_base = IMAGE_LINK_BASE;

std::string kernel_line(const std::array<uint32_t, 4>& args, const bytes& kernel) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= kernel.size(); i += 4)
        sum += uint32_t(kernel[i]) << 24 | uint32_t(kernel[i + 1]) << 16 | uint32_t(kernel[i + 2]) << 8 | kernel[i + 3];
    char text[128];
    std::snprintf(text, sizeof text, "kernel: a0=%08x a1=%08x a2=%08x a3=%08x sum=%08x\n", args[0], args[1], args[2],
                  args[3], sum);
    return on_the_line(text);
}

// The start-up code runs where the image was placed and is its first bytes.
bool in_startup(uint32_t run_address, uint32_t pc) { return pc - run_address < 0x100; }

}  // namespace

struct good_boot_case {
    const char* name;
    uint32_t run_address;
    std::array<uint32_t, 4> args;
};

TEST(GoodBoot, DefaultKernelRunsWithItsArgumentsFromEveryRunAddress) {
    const good_boot_case cases[] = {
        {"board load address, zero args", 0x80060000, {0, 0, 0, 0}},
        {"board load address, all ones", 0x80060000, {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}},
        {"board load address, distinct", 0x80060000, {0x00000001, 0x87654321, 0xdeadbeef, 0x80f00000}},
        {"link address itself", link_base, {0x11111111, 0x22222222, 0x33333333, 0x44444444}},
        {"link memory through KSEG1", link_base | 0x20000000, {0xa0a0a0a0, 0x0b0b0b0b, 0, 0xffffffff}},
    };
    const boot_image& image = default_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board::config cfg = config_for(image);
        cfg.run_address = c.run_address;
        cfg.args = c.args;
        cfg.checking = true;
        cfg.stop_at_kernel = false;
        board::machine m(cfg);
        const board::ending& end = m.run();
        EXPECT_EQ(end.kind, board::ending_kind::halt) << end.message;
        EXPECT_EQ(m.transcript(), success_transcript() + kernel_line(c.args, default_kernel()));
        ASSERT_TRUE(m.kernel_entry().has_value());
        const auto& entry = *m.kernel_entry();
        EXPECT_EQ(entry.gpr[4], c.args[0]);
        EXPECT_EQ(entry.gpr[5], c.args[1]);
        EXPECT_EQ(entry.gpr[6], c.args[2]);
        EXPECT_EQ(entry.gpr[7], c.args[3]);
        EXPECT_EQ(entry.gpr[29], image.symbol("first_stack_pointer"));
        EXPECT_EQ(m.read(load_addr, default_kernel().size()), default_kernel());
        EXPECT_TRUE(m.coherency_faults().empty()) << "first fault at pc " << std::hex
                                                  << m.coherency_faults().front().pc;
        EXPECT_TRUE(m.uart_violations().empty());
        if (c.run_address == load_addr && c.args[0] == 0)
            std::cout << "instructions from entry to the kernel jump (default kernel): "
                      << entry.instructions << "\n";
    }
}

TEST(GoodBoot, LinkedLayoutMatchesTheLayoutRules) {
    const boot_image& image = default_image();
    const uint32_t stream_start = image.symbol("stream_start");
    EXPECT_EQ(stream_start % 4, 0u);
    const auto l = layout::layout_for(stream_start - link_base, static_cast<uint32_t>(image.stream.size()));
    EXPECT_EQ(image.symbol("image_end"), l.image_end);
    EXPECT_EQ(image.symbol("data_area_start"), l.data_area_start);
    EXPECT_EQ(image.symbol("stream_left"), l.data_area_start);
    EXPECT_EQ(image.symbol("stream_cursor"), l.data_area_start + 4);
    EXPECT_EQ(image.symbol("decoder_state"), l.data_area_start + 8);
    EXPECT_EQ(image.symbol("unpacked_size"), l.data_area_start + 24);
    EXPECT_EQ(image.symbol("load_address"), l.data_area_start + 28);
    EXPECT_EQ(image.symbol("stack_top"), l.stack_top);
    EXPECT_EQ(image.symbol("first_stack_pointer"), l.first_stack_pointer);
    EXPECT_EQ(image.symbol("startup"), link_base);
    EXPECT_EQ(image.loader_bin.size(), l.image_size);
    // The stream is the image's tail.
    ASSERT_GE(image.loader_bin.size(), image.stream.size());
    EXPECT_TRUE(std::equal(image.stream.begin(), image.stream.end(),
                           image.loader_bin.end() - static_cast<long>(image.stream.size())));
}

TEST(GoodBoot, DataAreaHoldsTheBootsWordsAtTheKernelEntry) {
    const boot_image& image = default_image();
    board::machine m(config_for(image));
    ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
    const uint32_t data = image.symbol("data_area_start");
    const uint32_t stream_start = image.symbol("stream_start");
    EXPECT_EQ(m.read_word(data + 0), image.stream.size() - 13);  // stream_left
    EXPECT_EQ(m.read_word(data + 4), stream_start + 13);         // stream_cursor
    EXPECT_EQ(m.read_word(data + 8), 1u);                        // lc
    EXPECT_EQ(m.read_word(data + 12), 2u);                       // lp
    EXPECT_EQ(m.read_word(data + 16), 2u);                       // pb
    EXPECT_EQ(m.read_word(data + 20), image.symbol("stack_top"));  // workspace
    EXPECT_EQ(m.read_word(data + 24), default_kernel().size());  // unpacked_size
    EXPECT_EQ(m.read_word(data + 28), load_addr);                // load_address
}

struct cp0_case {
    const char* name;
    uint32_t status_in;
    uint32_t status_out;
};

TEST(ProcessorState, StartupLeavesKernelModeInterruptsOffAndCacheableKseg0) {
    const cp0_case cases[] = {
        {"interrupts on, BEV", 0x00400004, 0x10400000},
        {"every low bit", 0x0000ff1f, 0x1000ff00},
    };
    const boot_image& image = default_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board::config cfg = config_for(image);
        cfg.cp0_status = c.status_in;
        cfg.cp0_config = 0x80000002;  // K0 = 2, uncached
        board::machine m(cfg);
        ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
        const auto& cp0 = m.kernel_entry()->cp0;
        ASSERT_TRUE(cp0.readable);
        EXPECT_EQ(cp0.status, c.status_out) << std::hex << cp0.status;
        EXPECT_EQ(cp0.config & 7, 3u);
        EXPECT_EQ(cp0.cause & 0x0880ff00, 0u) << std::hex << cp0.cause;  // DC, IV, IP: cleared
        EXPECT_EQ(cp0.watch_lo, 0u);
        EXPECT_EQ(cp0.watch_hi & ~7u, 0u);
        EXPECT_EQ(cp0.compare, 0u);
    }
}

TEST(ProcessorState, ConfigKeepsEveryBitButK0) {
    const boot_image& image = default_image();
    uint32_t config_out[2] = {};
    const uint32_t k0_in[2] = {2, 3};
    for (int i = 0; i < 2; ++i) {
        board::config cfg = config_for(image);
        cfg.cp0_config = k0_in[i];
        board::machine m(cfg);
        ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
        config_out[i] = m.kernel_entry()->cp0.config;
    }
    EXPECT_EQ(config_out[0] & 7, 3u);
    EXPECT_EQ(config_out[0], config_out[1]);
}

TEST(CacheMaintenance, CopyPathTreatsEveryCopiedLineThenSyncsThenTheKernel) {
    const boot_image& image = default_image();
    board::config cfg = config_for(image);
    cfg.run_address = load_addr;
    board::machine m(cfg);
    ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);

    auto expected = lines_over(link_base, image.symbol("data_area_start"));
    const size_t startup_ops = expected.size();
    auto kernel_ops = lines_over(load_addr, load_addr + static_cast<uint32_t>(default_kernel().size()));
    expected.insert(expected.end(), kernel_ops.begin(), kernel_ops.end());
    EXPECT_EQ(without_pc(m.cache_ops()), expected);

    ASSERT_EQ(m.syncs().size(), 1u);
    // The sync comes after the start-up code's last line and before the kernel's first.
    ASSERT_GT(m.cache_ops().size(), startup_ops);
    const uint32_t sync_pc = m.syncs()[0].pc;
    EXPECT_GT(sync_pc, m.cache_ops()[startup_ops - 1].pc);
    EXPECT_TRUE(in_startup(load_addr, sync_pc));
    EXPECT_FALSE(in_startup(load_addr, m.cache_ops()[startup_ops].pc));
}

TEST(CacheMaintenance, RunAtTheLinkAddressCopiesNothingAndSkipsTheStartupLoop) {
    const boot_image& image = default_image();
    board::config cfg = config_for(image);
    cfg.run_address = link_base;
    cfg.checking = true;
    board::machine m(cfg);
    ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
    EXPECT_TRUE(m.syncs().empty());
    EXPECT_EQ(without_pc(m.cache_ops()),
              lines_over(load_addr, load_addr + static_cast<uint32_t>(default_kernel().size())));
    // Nothing is stored into the image itself, nor into the 16 bytes above
    // the first stack pointer.
    EXPECT_TRUE(m.stores_outside({{0, link_base},
                                  {image.symbol("image_end"), image.symbol("first_stack_pointer")},
                                  {image.symbol("stack_top"), 0xa0000000}})
                    .empty());
}

TEST(CacheMaintenance, KernelLinesFollowTheUnpackedSize) {
    struct size_case {
        uint32_t size;
        size_t lines;
    };
    const size_case cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {65, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes kernel = sample_data(c.size, c.size);
        const boot_image image = build_from_kernel(kernel);
        board::config cfg = config_for(image);
        cfg.run_address = link_base;  // only the kernel's lines are treated
        board::machine m(cfg);
        ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
        EXPECT_EQ(m.transcript(), success_transcript());
        EXPECT_EQ(m.cache_ops().size(), 2 * c.lines);
        EXPECT_EQ(without_pc(m.cache_ops()), lines_over(load_addr, load_addr + c.size));
        EXPECT_EQ(m.read(load_addr, c.size), kernel);
    }
}

TEST(StartupCopy, CopySlackAndImageReachTheLinkAddress) {
    // Garbage after the stream is ignored by the decoder; it moves the image
    // end so that the copy slack is not empty.
    bytes stream = default_image().stream;
    boot_image image;
    for (int extra = 0; extra < 32; ++extra) {
        image = build_from_stream(stream);
        if (image.symbol("data_area_start") - image.symbol("image_end") >= 5) break;
        stream.push_back(0x5a);
    }
    const uint32_t slack = image.symbol("data_area_start") - image.symbol("image_end");
    ASSERT_GE(slack, 5u);
    board::config cfg = config_for(image);
    cfg.run_address = load_addr;
    for (uint32_t i = 0; i < 64; ++i) cfg.past_image.push_back(static_cast<uint8_t>(0xc0 + i));
    board::machine m(cfg);
    ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
    EXPECT_EQ(m.read(link_base, image.loader_bin.size()), image.loader_bin);
    EXPECT_EQ(m.read(image.symbol("image_end"), slack),
              bytes(cfg.past_image.begin(), cfg.past_image.begin() + slack));
}

struct failure_case {
    const char* name;
    bytes stream;
    std::string tail;  // transcript after the banner
};

TEST(Failures, EachEndsInItsMessageAndAHalt) {
    const bytes good = default_image().stream;
    auto with_props = [&](uint8_t p) {
        bytes s = good;
        s[0] = p;
        return s;
    };
    auto with_size = [&](uint64_t size) {
        bytes s = good;
        for (int i = 0; i < 8; ++i) s[5 + i] = static_cast<uint8_t>(size >> (8 * i));
        return s;
    };
    const std::string properties = on_the_line("Incorrect LZMA stream properties!\n\nSystem halted!\n");
    const std::string data_error = on_the_line("Decompressing kernel... failed, data error!\n\nSystem halted!\n");
    const std::string too_large = on_the_line("Kernel too large to unpack below the loader!\n\nSystem halted!\n");
    const failure_case cases[] = {
        {"properties 225", with_props(225), properties},
        {"properties 255", with_props(255), properties},
        {"truncated data", bytes(good.begin(), good.begin() + 13 + 40), data_error},
        {"header only", bytes(good.begin(), good.begin() + 13), data_error},
        {"size one past the room", with_size(layout::kernel_room + 1ull), too_large},
        {"unstated size marker", with_size(~0ull), too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const boot_image image = build_from_stream(c.stream);
        board::config cfg = config_for(image);
        cfg.run_address = load_addr;
        cfg.checking = true;
        board::machine m(cfg);
        const board::ending& end = m.run();
        EXPECT_EQ(end.kind, board::ending_kind::halt) << end.message;
        EXPECT_EQ(m.transcript(), banner_transcript() + c.tail);
        EXPECT_FALSE(m.kernel_entry().has_value());
        // Only the start-up code's lines: no kernel line is touched.
        EXPECT_EQ(without_pc(m.cache_ops()), lines_over(link_base, image.symbol("data_area_start")));
        if (c.tail != data_error) {
            // Nothing unpacked: stores only into the copy, the data area and the stack.
            EXPECT_TRUE(m.stores_outside({{link_base, image.symbol("stack_top")}}).empty());
        }
    }
}

TEST(Failures, InvalidPropertiesLeaveDecoderStateAsClearedAtStartup) {
    bytes stream = default_image().stream;
    stream[0] = 225;
    const boot_image image = build_from_stream(stream);
    board::config cfg = config_for(image);
    cfg.run_address = link_base;  // the bytes past the image then cover the data area
    cfg.past_image.assign(128, 0xa5);
    board::machine m(cfg);
    ASSERT_EQ(m.run().kind, board::ending_kind::halt);
    const uint32_t data = image.symbol("data_area_start");
    for (uint32_t word = 2; word < 6; ++word) EXPECT_EQ(m.read_word(data + 4 * word), 0u) << word;
    EXPECT_EQ(m.read_word(data + 4), image.symbol("stream_start") + 13);
    EXPECT_EQ(m.read_word(data + 28), load_addr);
}

TEST(EndMarker, EarlyEndMarkerIsSuccessAndTheCacheLoopCoversTheHeaderSize) {
    const bytes kernel = sample_data(3000, 7);
    const boot_image image = build_from_stream(pack_with_end_marker(kernel, kernel.size() + 1000));
    board::config cfg = config_for(image);
    cfg.run_address = link_base;
    board::machine m(cfg);
    ASSERT_EQ(m.run().kind, board::ending_kind::kernel_entry);
    EXPECT_EQ(m.transcript(), success_transcript());
    EXPECT_EQ(m.read(load_addr, kernel.size()), kernel);
    EXPECT_EQ(without_pc(m.cache_ops()), lines_over(load_addr, load_addr + 4000));
}
