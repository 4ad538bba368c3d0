// Writes the boot image file: an ELF32 big-endian MIPS executable whose one
// loadable segment is the raw loader image, placed at the load address.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace image {

// Where the parts after the raw image lie in a boot image whose raw image is
// raw_size bytes long.
struct boot_elf_offsets {
    uint32_t image_offset;   // 0x1000
    uint32_t symtab;         // T: 0x1000 + raw_size raised to a multiple of 4
    uint32_t strtab;         // T + 96
    uint32_t shstrtab;       // T + 177
    uint32_t section_headers;  // T + 212, e_shoff
    uint32_t file_size;      // T + 412
};

// Throws std::length_error when the file would not fit 32-bit offsets.
boot_elf_offsets boot_elf_offsets_for(uint64_t raw_size);

std::vector<uint8_t> write_boot_elf(std::span<const uint8_t> raw_image, uint32_t load_address);

}  // namespace image
