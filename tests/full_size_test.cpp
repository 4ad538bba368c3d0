// A boot of a kernel-sized payload: the bundled kernel's length, packed with
// the image's defaults, from the board's load address in 64 MiB of RAM.
#include <gtest/gtest.h>

#include "bench/payload.h"
#include "e2e_support.h"

using namespace e2e;

namespace {

constexpr uint32_t load_addr = KERNEL_LOAD_ADDR;
constexpr uint32_t link_base = IMAGE_LINK_BASE;
constexpr uint32_t ram_bytes = 64u << 20;
constexpr uint32_t kseg0 = 0x80000000u;

}  // namespace

TEST(FullSizeBoot, KernelSizedPayloadUnpacksWithinTheLayoutRules) {
    const bytes payload = bench::make_payload();
    ASSERT_EQ(payload.size(), bench::payload_size);
    const boot_image image = build_from_kernel(payload);  // lc 1, lp 2, pb 2, 8 MiB dictionary

    const uint32_t size = uint32_t(payload.size());
    const uint32_t stream_start = image.symbol("stream_start");
    const uint32_t image_end = image.symbol("image_end");
    const uint32_t data_area = image.symbol("data_area_start");
    const uint32_t stack_top = image.symbol("stack_top");
    const uint32_t workspace_end = stack_top + 4 * 7990;
    {
        SCOPED_TRACE("layout");
        EXPECT_EQ(image.stream[0], 0x6d);
        EXPECT_EQ(image_end - link_base, image.loader_bin.size());  // S
        EXPECT_EQ(stream_start % 4, 0u);
        EXPECT_EQ(stream_start + image.stream.size(), image_end);
        EXPECT_EQ(data_area % 32, 0u);
        EXPECT_GE(data_area, image_end);
        EXPECT_LT(data_area - image_end, 32u);
        EXPECT_EQ(image.symbol("stack_bottom"), data_area + 32);
        EXPECT_EQ(stack_top - image.symbol("stack_bottom"), 8192u);
        EXPECT_EQ(image.symbol("first_stack_pointer"), stack_top - 16);
        EXPECT_EQ(workspace_end, stack_top + 4 * layout::workspace_entries(1, 2));
        EXPECT_LT(workspace_end - kseg0, ram_bytes);  // the RAM this boot needs
        EXPECT_LE(load_addr + size, link_base);
        EXPECT_LE(image.boot_elf.size(), layout::flash_partition_size);
    }

    board::config cfg = config_for(image);
    cfg.run_address = load_addr;
    cfg.ram_bytes = ram_bytes;
    cfg.checking = false;  // the coherency model and access recording slow the run down
    cfg.stop_at_kernel = true;
    board::machine m(cfg);
    const board::ending& end = m.run();
    ASSERT_EQ(end.kind, board::ending_kind::kernel_entry) << board::ending_name(end.kind) << " " << end.message;
    EXPECT_EQ(end.pc, load_addr);
    EXPECT_EQ(m.transcript(), success_transcript());
    EXPECT_TRUE(m.read(load_addr, size) == payload) << "the unpacked bytes differ from the payload";
    ASSERT_TRUE(m.kernel_entry().has_value());
    EXPECT_EQ(m.kernel_entry()->gpr[29], image.symbol("first_stack_pointer"));

    // What the loader left in its data area for this stream.
    EXPECT_EQ(m.read_word(image.symbol("stream_cursor")), stream_start + 13);
    EXPECT_EQ(m.read_word(image.symbol("stream_left")), image.stream.size() - 13);
    EXPECT_EQ(m.read_word(image.symbol("unpacked_size")), size);
    const uint32_t state = image.symbol("decoder_state");
    EXPECT_EQ(m.read_word(state), 1u);
    EXPECT_EQ(m.read_word(state + 4), 2u);
    EXPECT_EQ(m.read_word(state + 8), 2u);
    EXPECT_EQ(m.read_word(state + 12), stack_top);

    // Cache maintenance over the whole copied image, then the whole kernel.
    std::vector<board::cache_op> expected = lines_over(link_base, data_area);
    const auto kernel_lines = lines_over(load_addr, load_addr + size);
    expected.insert(expected.end(), kernel_lines.begin(), kernel_lines.end());
    const std::vector<board::cache_op> seen = without_pc(m.cache_ops());
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected) << "cache operations differ from the copied image's and the kernel's lines";
}
