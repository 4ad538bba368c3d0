// The image tools as the build runs them: their refusals and the image build
// script end to end.
#include <gtest/gtest.h>

#include <string>

#include "image/elf_writer.h"
#include "image/layout.h"
#include "test_support.h"

namespace {

using image_test::be32;
using image_test::read_bytes;
using image_test::run;
using image_test::temp_dir;

const std::string pack_kernel = PACK_KERNEL_TOOL;
const std::string wrap_elf = WRAP_ELF_TOOL;
const std::string build_image = BUILD_IMAGE_TOOL;

struct refusal {
    const char* what;
    std::string input_setup;  // "sparse:N", "dir", "missing", "nested-missing"
    std::string output;       // output name inside the directory
    std::string options;
    std::string message_part;
};

// Makes the input that a row describes and returns its path.
std::string make_input(const temp_dir& dir, const std::string& setup) {
    const std::string path = dir / "input";
    if (setup.starts_with("sparse:")) image_test::write_sparse_zeros(path, std::stoull(setup.substr(7)));
    if (setup == "dir") image_test::fs::create_directory(path);
    if (setup == "nested-missing") return dir / "no-such-dir/input";
    return path;
}

void expect_refusal(const std::string& tool, const refusal& r) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string input = make_input(dir, r.input_setup);
    const auto before = dir.entries();
    const auto result = run(tool + " " + r.options + " " + input + " " + (dir / r.output));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.output.find(r.message_part), std::string::npos) << result.output;
    // No output and no temporary file left behind.
    EXPECT_EQ(dir.entries(), before);
}

TEST(PackKernel, Refusals) {
    const std::string room = std::to_string(layout::kernel_room);
    const refusal rows[] = {
        {"kernel one byte over the room", "sparse:" + std::to_string(layout::kernel_room + 1), "out", "",
         "is 24772609 bytes, more than the 24772608 bytes"},
        {"missing kernel", "missing", "out", "", "No such file or directory"},
        {"kernel under a missing directory", "nested-missing", "out", "", "No such file or directory"},
        {"kernel is a directory", "dir", "out", "", "is a directory"},
        {"output under a missing directory", "sparse:100", "no-such-dir/out", "", "cannot create"},
        {"output is a directory", "sparse:100", ".", "", "is a directory"},
        {"lc + lp over the encoder's limit", "sparse:100", "out", "--lc 3 --lp 2", "at most 4"},
        {"pb over 4", "sparse:100", "out", "--pb 5", "--pb: 5 is out of range: give 0 to 4"},
        {"unknown option", "sparse:100", "out", "--lx 1", "unknown option --lx"},
        {"option without a number", "sparse:100", "out", "--lc x", "--lc: 'x' is not a number"},
    };
    for (const refusal& r : rows) expect_refusal(pack_kernel, r);
}

TEST(PackKernel, KernelExactlyFillingTheRoomIsPacked) {
    temp_dir dir;
    image_test::write_sparse_zeros(dir / "kernel", layout::kernel_room);
    const auto result = run(pack_kernel + " " + (dir / "kernel") + " " + (dir / "stream.lzma"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto s = read_bytes(dir / "stream.lzma");
    EXPECT_EQ(image_test::le(s, 5, 8), layout::kernel_room);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"kernel", "stream.lzma"}));
}

TEST(PackKernel, OptionsReachTheHeader) {
    temp_dir dir;
    image_test::write_bytes(dir / "kernel", std::vector<uint8_t>(5000, 0x42));
    const auto result =
        run(pack_kernel + " --lc 3 --lp 0 --pb 0 --dict 0x10000 " + (dir / "kernel") + " " + (dir / "stream.lzma"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto s = read_bytes(dir / "stream.lzma");
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(image_test::le(s, 1, 4), 0x10000u);
    EXPECT_EQ(image_test::le(s, 5, 8), 5000u);
}

TEST(PackKernel, EmptyKernelIsPacked) {
    temp_dir dir;
    image_test::write_bytes(dir / "kernel", {});
    const auto result = run(pack_kernel + " " + (dir / "kernel") + " " + (dir / "stream.lzma"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto s = read_bytes(dir / "stream.lzma");
    ASSERT_GE(s.size(), 13u);
    EXPECT_EQ(image_test::le(s, 5, 8), 0u);
}

// The largest raw image whose boot image still fits the flash partition.
constexpr uint32_t largest_raw_image = layout::flash_partition_size - 0x1000 - 412;

TEST(WrapElf, Refusals) {
    const refusal rows[] = {
        {"boot image one byte over the flash partition", "sparse:" + std::to_string(largest_raw_image + 1), "boot.elf",
         "", "more than the 14155776 bytes (0xd80000) of the flash partition"},
        {"missing raw image", "missing", "boot.elf", "", "No such file or directory"},
        {"raw image is a directory", "dir", "boot.elf", "", "is a directory"},
        {"output under a missing directory", "sparse:100", "no-such-dir/boot.elf", "", "cannot create"},
        {"output is a directory", "sparse:100", ".", "", "is a directory"},
    };
    for (const refusal& r : rows) expect_refusal(wrap_elf, r);
}

TEST(WrapElf, ImageExactlyFillingThePartitionIsWritten) {
    temp_dir dir;
    image_test::write_sparse_zeros(dir / "loader.bin", largest_raw_image);
    const auto result = run(wrap_elf + " " + (dir / "loader.bin") + " " + (dir / "boot.elf"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(image_test::fs::file_size(dir / "boot.elf"), layout::flash_partition_size);
}

TEST(WrapElf, WritesWhatTheWriterGives) {
    temp_dir dir;
    std::vector<uint8_t> raw(1234);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    image_test::write_bytes(dir / "loader.bin", raw);
    const auto result = run(wrap_elf + " " + (dir / "loader.bin") + " " + (dir / "boot.elf"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_bytes(dir / "boot.elf"), image::write_boot_elf(raw, layout::load_addr));
}

// Symbol values from the linked loader, by name.
uint32_t symbol_value(const std::string& elf, const std::string& name) {
    const auto r = run(std::string(MIPS_READELF) + " -W -s " + elf);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    size_t at = 0;
    while ((at = r.output.find(" " + name + "\n", at)) != std::string::npos) {
        const size_t line = r.output.rfind('\n', at) + 1;
        // "   Num:    Value  Size Type    Bind   Vis      Ndx Name"
        const size_t colon = r.output.find(':', line);
        return static_cast<uint32_t>(std::stoul(r.output.substr(colon + 1, 9), nullptr, 16));
    }
    ADD_FAILURE() << "no symbol " << name << " in " << elf;
    return 0;
}

void expect_consistent_outputs(const temp_dir& out) {
    const auto stream = read_bytes(out / "stream.lzma");
    const auto bin = read_bytes(out / "loader.bin");
    const auto boot = read_bytes(out / "boot.elf");
    ASSERT_GT(bin.size(), stream.size());

    // loader.bin ends with the stream, and the boot image's segment is loader.bin.
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), bin.end() - static_cast<long>(stream.size())));
    EXPECT_EQ(boot, image::write_boot_elf(bin, layout::load_addr));
    EXPECT_EQ(be32(boot, 56), 0x1000u);
    EXPECT_EQ(be32(boot, 68), bin.size());
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), boot.begin() + 0x1000));

    // loader.elf: startup first, the stream right after the code and strings.
    const std::string elf = out / "loader.elf";
    const uint32_t code_and_rodata = static_cast<uint32_t>(bin.size() - stream.size());
    EXPECT_EQ(code_and_rodata % 4, 0u);
    EXPECT_EQ(symbol_value(elf, "startup"), layout::link_base);
    EXPECT_EQ(symbol_value(elf, "stream_start"), layout::link_base + code_and_rodata);
    const auto l = layout::layout_for(code_and_rodata, static_cast<uint32_t>(stream.size()));
    EXPECT_EQ(symbol_value(elf, "image_end"), l.image_end);
    EXPECT_EQ(symbol_value(elf, "data_area_start"), l.data_area_start);
    EXPECT_EQ(symbol_value(elf, "stack_top"), l.stack_top);
    EXPECT_EQ(symbol_value(elf, "first_stack_pointer"), l.first_stack_pointer);
    EXPECT_EQ(out.entries(), (std::vector<std::string>{"boot.elf", "loader.bin", "loader.elf", "stream.lzma"}));
}

TEST(BuildImage, DefaultKernel) {
    temp_dir out;
    const auto result = run(build_image + " " + DEFAULT_KERNEL + " " + out.path().string());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    expect_consistent_outputs(out);
    const auto stream = read_bytes(out / "stream.lzma");
    EXPECT_EQ(stream[0], 0x6d);
    EXPECT_EQ(image_test::le(stream, 5, 8), read_bytes(DEFAULT_KERNEL).size());
}

TEST(BuildImage, PackOptionsReachTheStream) {
    temp_dir out;
    const auto result = run(build_image + " --lc 0 --lp 0 --pb 0 " + DEFAULT_KERNEL + " " + out.path().string());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_bytes(out / "stream.lzma")[0], 0);
    expect_consistent_outputs(out);
}

// A crafted stream goes in as it is; lengths 13 and 14 cover a stream end on
// and off a multiple of 4. Only its header is judged.
TEST(BuildImage, ReadyMadeStream) {
    for (size_t length : {13u, 14u, 77u}) {
        SCOPED_TRACE(length);
        temp_dir out;
        std::vector<uint8_t> stream(length, 0xa5);
        stream[0] = 0xe0;  // the largest properties byte that the loader takes
        for (size_t i = 5; i < 13; ++i) stream[i] = i == 5 ? 1 : 0;  // unpacks to 1 byte
        image_test::write_bytes(out / "crafted", stream);
        const auto result = run(build_image + " --stream " + (out / "crafted") + " " + (out / "image"));
        ASSERT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(read_bytes(out / "image/stream.lzma"), stream);
        const auto bin = read_bytes(out / "image/loader.bin");
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), bin.end() - static_cast<long>(length)));
    }
}

// A failed build leaves no output and no temporary directory behind, and a
// failed rebuild keeps the previous outputs.
TEST(BuildImage, FailureLeavesNothingHalfWritten) {
    temp_dir out;
    const struct {
        const char* what;
        std::string args;
    } rows[] = {
        {"missing kernel", out / "no-kernel"},
        {"kernel too big", out / "big-kernel"},
        {"missing stream", "--stream " + (out / "no-stream")},
        {"stream shorter than its header", "--stream " + (out / "short-stream")},
        {"bad pack option", "--lc 5 " + std::string(DEFAULT_KERNEL)},
    };
    image_test::write_sparse_zeros(out / "big-kernel", layout::kernel_room + 1);
    image_test::write_bytes(out / "short-stream", std::vector<uint8_t>(12, 0x5d));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto result = run(build_image + " " + r.args + " " + (out / "image"));
        EXPECT_NE(result.exit_code, 0) << result.output;
        if (image_test::fs::exists(out / "image")) {
            EXPECT_TRUE(image_test::fs::is_empty(out / "image"));
        }
    }

    ASSERT_EQ(run(build_image + " " + DEFAULT_KERNEL + " " + (out / "image")).exit_code, 0);
    const auto good = read_bytes(out / "image/boot.elf");
    const auto result = run(build_image + " " + (out / "big-kernel") + " " + (out / "image"));
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(read_bytes(out / "image/boot.elf"), good);
    const std::vector<std::string> outputs = {"boot.elf", "loader.bin", "loader.elf", "stream.lzma"};
    std::vector<std::string> names;
    for (const auto& e : image_test::fs::directory_iterator(out / "image")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, outputs);
}

}  // namespace
