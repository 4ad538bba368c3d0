#include "image/layout.h"

#include <gtest/gtest.h>

namespace {

TEST(Layout, BuildConstants) {
    EXPECT_EQ(layout::link_base, 0x81800000u);
    EXPECT_EQ(layout::load_addr, 0x80060000u);
    EXPECT_EQ(layout::kernel_room, 0x017a0000u);
    EXPECT_EQ(layout::kernel_room, 24772608u);
    EXPECT_EQ(layout::flash_partition_size, 0xd80000u);
}

TEST(Layout, ThisImage) {
    const auto l = layout::layout_for(5644, 6226026);
    EXPECT_EQ(l.stream_start, 0x8180160cu);
    EXPECT_EQ(l.image_end, 0x81df1676u);
    EXPECT_EQ(l.image_size, 6231670u);
    EXPECT_EQ(l.data_area_start, 0x81df1680u);
    EXPECT_EQ(l.stack_bottom, 0x81df16a0u);
    EXPECT_EQ(l.stack_top, 0x81df36a0u);
    EXPECT_EQ(l.first_stack_pointer, 0x81df3690u);
    EXPECT_EQ(layout::workspace_entries(1, 2), 7990u);
    EXPECT_EQ(layout::workspace_end(l, 1, 2), 0x81dfb378u);
    EXPECT_EQ(layout::workspace_entries(8, 4), 3147574u);
    EXPECT_EQ(layout::workspace_end(l, 8, 4), 0x829f5378u);
}

// The data area sits at the image end when that is a multiple of 32, and
// everything above it moves by 32 only when the image end passes one.
TEST(Layout, DataAreaFollowsTheImageEnd) {
    struct row {
        uint32_t stream_length;
        uint32_t image_end, data_area;
    };
    // 5644 bytes of code put the stream start at 0x8180160c; 20 stream bytes
    // end the image at 0x81801620, a multiple of 32.
    const row rows[] = {
        {20, 0x81801620, 0x81801620},
        {21, 0x81801621, 0x81801640},
        {51, 0x8180163f, 0x81801640},
        {52, 0x81801640, 0x81801640},
        {53, 0x81801641, 0x81801660},
    };
    for (const row& r : rows) {
        const auto l = layout::layout_for(5644, r.stream_length);
        EXPECT_EQ(l.image_end, r.image_end) << r.stream_length;
        EXPECT_EQ(l.data_area_start, r.data_area) << r.stream_length;
        EXPECT_EQ(l.stack_bottom, r.data_area + 32) << r.stream_length;
        EXPECT_EQ(l.stack_top, r.data_area + 32 + 0x2000) << r.stream_length;
        EXPECT_EQ(l.first_stack_pointer, r.data_area + 32 + 0x2000 - 16) << r.stream_length;
    }
}

TEST(Layout, KernelRoomEndsAtTheLinkAddress) {
    EXPECT_EQ(layout::load_addr + layout::kernel_room, layout::link_base);
    EXPECT_EQ(layout::load_addr + layout::kernel_room - 1, 0x817fffffu);  // last byte of the largest kernel
}

TEST(Layout, CopyOverwritesItselfOnlyWhenTheRangesPartlyOverlap) {
    struct row {
        uint64_t run, link, copied;
        bool overwrites;
    };
    const row rows[] = {
        {0x80060000, 0x81800000, 0x5f1680, false},   // the bundled kernel's image
        {0x80060000, 0x81800000, 0x17a0000, false},  // ends right at the link address
        {0x80060000, 0x81800000, 0x17a0004, true},   // one word into the link range
        {0x80060000, 0x80062000, 0x2000, false},
        {0x80060000, 0x80062000, 0x2020, true},
        {0x81800000, 0x81800000, 0x5f1680, false},   // runs where it is linked: no copy
        {0x81800100, 0x81800000, 0x5f1680, true},    // above the link address, overlapping
        {0x82000000, 0x81800000, 0x5f1680, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(layout::copy_overwrites_itself(r.run, r.link, r.copied), r.overwrites)
            << std::hex << r.run << " " << r.link << " " << r.copied;
}

}  // namespace
