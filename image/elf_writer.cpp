/*
 * Builds a complete 32-bit big-endian MIPS ELF file in memory around a raw image.
 * boot_elf_offsets_for first fixes where each part lies and refuses sizes beyond 32 bits;
 * write_boot_elf then appends the parts strictly in file order through big_endian_writer. The
 * headers at the front already name offsets of parts written later, so the order and sizes of the
 * appended parts must agree with that calculation. The name offsets and section indices are
 * constants kept in step with the tables by hand, helped by static assertions and a final length
 * check.
 */
#include "image/elf_writer.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace image {

namespace {

constexpr uint32_t image_offset = 0x1000;
constexpr uint32_t elf_header_size = 52;
constexpr uint32_t program_header_size = 32;
constexpr uint32_t symbol_size = 16;
constexpr uint32_t symbol_count = 6;
constexpr uint32_t section_header_size = 40;
constexpr uint32_t section_count = 5;

// Names as they lie in the string tables, each after a leading zero byte.
// The std::string_view literals keep their embedded zero bytes.
using namespace std::string_view_literals;
// The final \0 is written out because a string_view literal does not count its implicit
// terminator, and the last name needs one in the file.
constexpr std::string_view strtab =
    "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end\0"sv;
constexpr std::string_view shstrtab = "\0.symtab\0.strtab\0.shstrtab\0.text\0"sv;
static_assert(strtab.size() == 81 && shstrtab.size() == 33);

// Byte offsets into the tables above: "startup" begins at 1 and takes 8 bytes with its zero, so
// the next name begins at 9. The assertions below test the last name of each table, which moves
// when an earlier name changes length.
constexpr uint32_t name_startup = 1, name_bin_size = 9, name_bin_start = 33, name_bin_end = 58;
constexpr uint32_t name_symtab = 1, name_strtab = 9, name_shstrtab = 17, name_text = 27;
static_assert(strtab.substr(name_bin_end) == "_binary_loader_bin_end\0"sv);
static_assert(shstrtab.substr(name_text) == ".text\0"sv);

constexpr uint32_t symtab_size = symbol_count * symbol_size;
// The symbol table starts 4-aligned and is 96 bytes long; the strings add 81 + 33 = 114, and 2
// more make 116, a multiple of 4. A changed name needs this value worked out again.
constexpr uint32_t gap_after_shstrtab = 2;  // keeps the section headers 4-aligned

// ELF constants used below.
constexpr uint16_t et_exec = 2, em_mips = 8;
constexpr uint32_t pt_load = 1, pf_r = 4, pf_x = 1;
constexpr uint32_t sht_progbits = 1, sht_symtab = 2, sht_strtab = 3;
constexpr uint32_t shf_alloc = 2, shf_execinstr = 4;
// The high four bits hold the binding and the low four the type.
constexpr uint8_t stb_local_stt_section = 0x03, stb_global_stt_notype = 0x10;
constexpr uint16_t shn_abs = 0xfff1;
constexpr uint16_t text_index = 1, strtab_index = 3, shstrtab_index = 4;

// Appends values in big-endian order whatever the host's own order: u16(0x1234) adds 0x12, then
// 0x34. Nothing is ever patched afterwards, so size() is also the file offset of the next byte. It
// holds a reference, so the vector must outlive it.
class big_endian_writer {
public:
    explicit big_endian_writer(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { u8(v >> 8), u8(v & 0xff); }
    void u32(uint32_t v) { u16(v >> 16), u16(v & 0xffff); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    size_t size() const { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

struct section_header {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};

}  // namespace

boot_elf_offsets boot_elf_offsets_for(uint64_t raw_size) {
    // Rounds the end of the image up to a multiple of 4: 5 raw bytes end at 0x1005, and the symbol
    // table starts at 0x1008.
    const uint64_t t = (image_offset + raw_size + 3) & ~uint64_t{3};
    const uint64_t end = t + symtab_size + strtab.size() + shstrtab.size() + gap_after_shstrtab +
                         section_count * section_header_size;
    // Tested in 64 bits before the casts below narrow the offsets.
    if (end > UINT32_MAX)
        throw std::length_error("a raw image of " + std::to_string(raw_size) + " bytes does not fit a 32-bit ELF file");
    boot_elf_offsets o{};
    o.image_offset = image_offset;
    o.symtab = static_cast<uint32_t>(t);
    o.strtab = o.symtab + symtab_size;
    o.shstrtab = o.strtab + static_cast<uint32_t>(strtab.size());
    o.section_headers = o.shstrtab + static_cast<uint32_t>(shstrtab.size()) + gap_after_shstrtab;
    o.file_size = static_cast<uint32_t>(end);
    return o;
}

std::vector<uint8_t> write_boot_elf(std::span<const uint8_t> raw_image, uint32_t load_address) {
    const boot_elf_offsets o = boot_elf_offsets_for(raw_image.size());
    const auto raw_size = static_cast<uint32_t>(raw_image.size());

    std::vector<uint8_t> file;
    file.reserve(o.file_size);
    big_endian_writer w(file);

    // ELF header
    w.bytes("\x7f" "ELF"sv);
    w.u8(1);  // ELFCLASS32
    w.u8(2);  // ELFDATA2MSB
    w.u8(1);  // EV_CURRENT
    w.u8(0);  // System V
    w.zeros(8);  // ABI version and padding
    w.u16(et_exec);
    w.u16(em_mips);
    w.u32(1);
    w.u32(load_address);  // entry: startup, the image's first byte
    // The program header follows directly after the ELF header.
    w.u32(elf_header_size);
    w.u32(o.section_headers);
    w.u32(0);  // no ABI or architecture flags
    w.u16(elf_header_size);
    w.u16(program_header_size);
    w.u16(1);
    w.u16(section_header_size);
    w.u16(section_count);
    w.u16(shstrtab_index);

    // The one segment: the raw image, with no zero-filled tail.
    w.u32(pt_load);
    w.u32(image_offset);
    w.u32(load_address);
    w.u32(load_address);
    w.u32(raw_size);
    w.u32(raw_size);
    w.u32(pf_r | pf_x);
    // Alignment equals the file offset, and ELF wants address and offset to agree modulo the
    // alignment, so load_address has to be a multiple of 0x1000.
    w.u32(image_offset);

    // The headers take 52 + 32 = 84 bytes, so 4012 zeros follow. Headers longer than image_offset
    // would make this unsigned difference wrap.
    w.zeros(image_offset - w.size());
    w.bytes(raw_image);
    w.zeros(o.symtab - w.size());

    // Symbols: the two locals, then the globals from index 2.
    struct symbol {
        uint32_t name, value;
        uint8_t info;
        uint16_t shndx;
    };
    // ELF requires an empty entry at index 0 and locals before globals. The size symbol is
    // absolute because its value is a length, not an address; the end symbol points one past the
    // last image byte.
    const symbol symbols[symbol_count] = {
        {0, 0, 0, 0},
        {0, load_address, stb_local_stt_section, text_index},
        {name_startup, load_address, stb_global_stt_notype, text_index},
        {name_bin_size, raw_size, stb_global_stt_notype, shn_abs},
        {name_bin_start, load_address, stb_global_stt_notype, text_index},
        {name_bin_end, load_address + raw_size, stb_global_stt_notype, text_index},
    };
    for (const symbol& s : symbols) {
        w.u32(s.name);
        w.u32(s.value);
        w.u32(0);  // st_size
        w.u8(s.info);
        w.u8(0);  // st_other
        w.u16(s.shndx);
    }
    w.bytes(strtab);
    w.bytes(shstrtab);
    w.zeros(gap_after_shstrtab);

    // Positions here must match text_index, strtab_index and shstrtab_index. In the symbol table's
    // entry, link names its string table and info, 2, is the index of the first global symbol.
    const section_header sections[section_count] = {
        {},
        {name_text, sht_progbits, shf_alloc | shf_execinstr, load_address, image_offset, raw_size, 0, 0, 1, 0},
        {name_symtab, sht_symtab, 0, 0, o.symtab, symtab_size, strtab_index, 2, 4, symbol_size},
        {name_strtab, sht_strtab, 0, 0, o.strtab, static_cast<uint32_t>(strtab.size()), 0, 0, 1, 0},
        {name_shstrtab, sht_strtab, 0, 0, o.shstrtab, static_cast<uint32_t>(shstrtab.size()), 0, 0, 1, 0},
    };
    for (const section_header& h : sections) {
        for (uint32_t field : {h.name, h.type, h.flags, h.addr, h.offset, h.size, h.link, h.info, h.addralign, h.entsize})
            w.u32(field);
    }

    // Catches a part that was changed without its size constant, which would leave wrong offsets
    // in the headers already written.
    if (file.size() != o.file_size) throw std::logic_error("boot image length does not match its layout");
    return file;
}

}  // namespace image
