#include "image/elf_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <string>

#include "image/layout.h"
#include "test_support.h"

namespace {

using image_test::be16;
using image_test::be32;

constexpr uint32_t load = 0x80060000;

std::vector<uint8_t> raw_image_of(size_t size) {
    std::vector<uint8_t> raw(size);
    // Never zero, so that padding and misplaced bytes stand out.
    for (size_t i = 0; i < size; ++i) raw[i] = static_cast<uint8_t>(1 + i % 251);
    return raw;
}

std::string c_string_at(const std::vector<uint8_t>& b, size_t at) {
    std::string s;
    while (b.at(at) != 0) s.push_back(static_cast<char>(b[at++]));
    return s;
}

TEST(BootElf, ElfAndProgramHeaderFields) {
    const auto raw = raw_image_of(1001);
    const auto f = image::write_boot_elf(raw, load);
    const auto o = image::boot_elf_offsets_for(raw.size());

    const std::vector<uint8_t> ident = {0x7f, 'E', 'L', 'F', 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 16), ident);
    struct field {
        const char* name;
        size_t offset;
        int width;
        uint32_t value;
    };
    const field fields[] = {
        {"e_type", 16, 2, 2},          {"e_machine", 18, 2, 8},      {"e_version", 20, 4, 1},
        {"e_entry", 24, 4, load},      {"e_phoff", 28, 4, 52},       {"e_shoff", 32, 4, o.section_headers},
        {"e_flags", 36, 4, 0},         {"e_ehsize", 40, 2, 52},      {"e_phentsize", 42, 2, 32},
        {"e_phnum", 44, 2, 1},         {"e_shentsize", 46, 2, 40},   {"e_shnum", 48, 2, 5},
        {"e_shstrndx", 50, 2, 4},      {"p_type", 52, 4, 1},         {"p_offset", 56, 4, 0x1000},
        {"p_vaddr", 60, 4, load},      {"p_paddr", 64, 4, load},     {"p_filesz", 68, 4, 1001},
        {"p_memsz", 72, 4, 1001},      {"p_flags", 76, 4, 5},        {"p_align", 80, 4, 0x1000},
    };
    for (const field& x : fields) {
        const uint32_t got = x.width == 2 ? be16(f, x.offset) : be32(f, x.offset);
        EXPECT_EQ(got, x.value) << x.name;
    }
    for (size_t i = 84; i < 0x1000; ++i) ASSERT_EQ(f[i], 0) << "offset " << i;
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), f.begin() + 0x1000));
}

TEST(BootElf, SectionHeaders) {
    const uint32_t s = 5000;
    const auto f = image::write_boot_elf(raw_image_of(s), load);
    const uint32_t t = 0x1000 + s;
    const uint32_t expected[5][10] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {27, 1, 6, load, 0x1000, s, 0, 0, 1, 0},
        {1, 2, 0, 0, t, 96, 3, 2, 4, 16},
        {9, 3, 0, 0, t + 96, 81, 0, 0, 1, 0},
        {17, 3, 0, 0, t + 177, 33, 0, 0, 1, 0},
    };
    const uint32_t shoff = be32(f, 32);
    ASSERT_EQ(shoff, t + 212);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 10; ++k) EXPECT_EQ(be32(f, shoff + 40 * i + 4 * k), expected[i][k]) << "section " << i << " field " << k;
}

TEST(BootElf, StringTablesAndSymbols) {
    const uint32_t s = 6231670;
    const auto f = image::write_boot_elf(raw_image_of(s), load);
    const uint32_t t = 0x5f2678;

    const uint32_t strtab = t + 96, shstrtab = t + 177;
    EXPECT_EQ(f[strtab], 0);
    EXPECT_EQ(f[strtab + 80], 0);
    EXPECT_EQ(c_string_at(f, strtab + 1), "startup");
    EXPECT_EQ(c_string_at(f, strtab + 9), "_binary_loader_bin_size");
    EXPECT_EQ(c_string_at(f, strtab + 33), "_binary_loader_bin_start");
    EXPECT_EQ(c_string_at(f, strtab + 58), "_binary_loader_bin_end");
    EXPECT_EQ(f[shstrtab], 0);
    EXPECT_EQ(f[shstrtab + 32], 0);
    EXPECT_EQ(c_string_at(f, shstrtab + 1), ".symtab");
    EXPECT_EQ(c_string_at(f, shstrtab + 9), ".strtab");
    EXPECT_EQ(c_string_at(f, shstrtab + 17), ".shstrtab");
    EXPECT_EQ(c_string_at(f, shstrtab + 27), ".text");

    struct symbol {
        uint32_t name, value;
        uint8_t info;
        uint16_t shndx;
    };
    const symbol expected[6] = {
        {0, 0, 0x00, 0},        {0, load, 0x03, 1},         {1, load, 0x10, 1},
        {9, s, 0x10, 0xfff1},   {33, load, 0x10, 1},        {58, 0x80651676, 0x10, 1},
    };
    for (int i = 0; i < 6; ++i) {
        const size_t at = t + 16 * i;
        EXPECT_EQ(be32(f, at), expected[i].name) << "symbol " << i;
        EXPECT_EQ(be32(f, at + 4), expected[i].value) << "symbol " << i;
        EXPECT_EQ(be32(f, at + 8), 0u) << "symbol " << i;
        EXPECT_EQ(f[at + 12], expected[i].info) << "symbol " << i;
        EXPECT_EQ(f[at + 13], 0) << "symbol " << i;
        EXPECT_EQ(be16(f, at + 14), expected[i].shndx) << "symbol " << i;
    }
}

TEST(BootElf, OffsetsOfThisImage) {
    const auto o = image::boot_elf_offsets_for(6231670);
    EXPECT_EQ(o.symtab, 0x5f2678u);
    EXPECT_EQ(o.strtab, 0x5f26d8u);
    EXPECT_EQ(o.shstrtab, 0x5f2729u);
    EXPECT_EQ(o.section_headers, 0x5f274cu);
    EXPECT_EQ(o.file_size, 6236180u);

    const auto f = image::write_boot_elf(raw_image_of(6231670), load);
    ASSERT_EQ(f.size(), 6236180u);
    EXPECT_NE(f[0x5f2675], 0);  // the raw image's last byte
    EXPECT_EQ(f[0x5f2676], 0);
    EXPECT_EQ(f[0x5f2677], 0);
    EXPECT_EQ(f[0x5f274a], 0);
    EXPECT_EQ(f[0x5f274b], 0);
    EXPECT_EQ(be32(f, 32), 0x5f274cu);
}

// Raw image lengths in each residue mod 4: the zero padding after the image,
// the two zero bytes before the section headers, and the file's end.
TEST(BootElf, PaddingForEveryLengthModFour) {
    for (uint32_t s : {0u, 1u, 2u, 3u, 4u, 4096u, 4097u, 4098u, 4099u}) {
        SCOPED_TRACE("raw image of " + std::to_string(s) + " bytes");
        const auto f = image::write_boot_elf(raw_image_of(s), load);
        const uint32_t t = (0x1000 + s + 3) & ~3u;
        ASSERT_EQ(f.size(), t + 412);
        EXPECT_EQ(t - (0x1000 + s), (4 - s % 4) % 4);
        for (uint32_t i = 0x1000 + s; i < t; ++i) EXPECT_EQ(f[i], 0) << "pad byte at " << i;
        EXPECT_EQ(be32(f, t + 4 * 16 + 4), load) << "first symbol after the padding is _binary_loader_bin_start";
        EXPECT_EQ(f[t + 210], 0);
        EXPECT_EQ(f[t + 211], 0);
        EXPECT_EQ(f[t + 209], 0);  // the NUL ending ".text"
        EXPECT_EQ(f[t + 208], 't');
        EXPECT_EQ(be32(f, 32), t + 212);
        EXPECT_EQ(be32(f, t + 212 + 40 + 20), s) << ".text size";
        EXPECT_EQ(be32(f, t + 16 * 5 + 4), load + s) << "_binary_loader_bin_end";
    }
}

TEST(BootElf, FollowsTheLoadAddress) {
    const uint32_t other = 0x80200000;
    const auto f = image::write_boot_elf(raw_image_of(8), other);
    const uint32_t t = 0x1008;
    EXPECT_EQ(be32(f, 24), other);
    EXPECT_EQ(be32(f, 60), other);
    EXPECT_EQ(be32(f, 64), other);
    EXPECT_EQ(be32(f, t + 16 + 4), other);
    EXPECT_EQ(be32(f, t + 16 * 5 + 4), other + 8);
    EXPECT_EQ(be32(f, t + 212 + 40 + 12), other);
}

TEST(BootElf, RefusesAnImageBeyondThirtyTwoBitOffsets) {
    EXPECT_THROW(image::boot_elf_offsets_for(uint64_t{1} << 32), std::length_error);
    EXPECT_NO_THROW(image::boot_elf_offsets_for(0xffffffffu - 0x1000 - 412 - 3));
}

// An independent reader must accept the file and see the same layout.
TEST(BootElf, ReadelfAcceptsIt) {
    image_test::temp_dir dir;
    const std::string path = dir / "boot.elf";
    image_test::write_bytes(path, image::write_boot_elf(raw_image_of(6231670), load));
    const auto r = image_test::run(std::string(MIPS_READELF) + " -W -h -l -S -s " + path);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
    for (const char* expected : {
             "ELF32", "big endian", "EXEC (Executable file)", "MIPS R3000",
             "Entry point address:               0x80060000",
             "Start of section headers:          6235980 (bytes into file)",
             "LOAD           0x001000 0x80060000 0x80060000 0x5f1676 0x5f1676 R E 0x1000",
             ".text             PROGBITS        80060000 001000 5f1676 00  AX  0   0  1",
             ".symtab           SYMTAB          00000000 5f2678 000060 10      3   2  4",
             ".strtab           STRTAB          00000000 5f26d8 000051 00      0   0  1",
             ".shstrtab         STRTAB          00000000 5f2729 000021 00      0   0  1",
             "80060000     0 SECTION LOCAL  DEFAULT    1 ",
             "80060000     0 NOTYPE  GLOBAL DEFAULT    1 startup",
             "005f1676     0 NOTYPE  GLOBAL DEFAULT  ABS _binary_loader_bin_size",
             "80060000     0 NOTYPE  GLOBAL DEFAULT    1 _binary_loader_bin_start",
             "80651676     0 NOTYPE  GLOBAL DEFAULT    1 _binary_loader_bin_end",
         })
        EXPECT_NE(r.output.find(expected), std::string::npos) << "missing: " << expected << "\n" << r.output;
}

}  // namespace
