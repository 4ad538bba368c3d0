// The emulated board: a MIPS32r2 big-endian CPU (Unicorn) with RAM at physical
// 0, the SoC's UART at physical 0x18020000 and the first-stage boot loader that
// copies an ELF image's loadable segment into RAM and jumps to its entry.
// Small observers record what the hardware would have seen: console bytes,
// UART accesses, cache operations, syncs, cache coherency, halts and the
// kernel entry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_config.h"

namespace board {

// A boot image the first-stage boot loader refuses, or a configuration the
// board cannot run (RAM size, run address, image that does not fit).
struct image_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The image is sound but cannot be placed as asked: RAM size, run address,
// or a segment that does not fit in RAM there.
struct placement_error : image_error {
    using image_error::image_error;
};

// The one loadable segment of an ELF32 big-endian MIPS executable.
struct elf_segment {
    uint32_t vaddr = 0;
    uint32_t entry = 0;
    uint32_t file_offset = 0;
    uint32_t file_size = 0;
};

// Throws image_error with a message naming what is wrong.
elf_segment parse_elf(const std::vector<uint8_t>& file);

// A half-open range of virtual addresses [begin, end).
struct address_range {
    uint32_t begin = 0;
    uint32_t end = 0;
    bool contains(uint32_t address) const { return address - begin < end - begin; }
};

struct named_range {
    std::string name;
    address_range range;
};

struct config {
    uint32_t ram_bytes = 64u << 20;  // mapped at physical 0; at most 256 MiB
    std::vector<uint8_t> image;      // the boot image file
    std::optional<uint32_t> run_address;  // default: the segment's p_vaddr
    std::array<uint32_t, 4> args{};       // a0..a3 at entry
    // Written through mtc0 before the start. Unicorn's 74K keeps every Config
    // bit but K0 (bits 2..0) read-only, so only K0 of this value takes effect.
    std::optional<uint32_t> cp0_status;
    std::optional<uint32_t> cp0_config;
    bool stop_at_kernel = true;             // false: let the kernel run until it halts
    uint64_t budget = 20'000'000'000ull;    // instructions
    bool checking = false;                  // coherency model and load/store recording
    std::vector<uint8_t> past_image;        // placed right after the loaded segment
    std::vector<named_range> count_ranges;  // instruction counts by block start
    unsigned lsr_busy_reads = 0;            // LSR reads that return "busy" after each THR write
    uint32_t uart_base = UART_BASE;         // where the loader reaches the UART (the build's setting)
    std::function<void(uint8_t)> on_uart_byte;  // live echo of the console
    // Called each time at least progress_interval more instructions have run
    // (never when 0), with the count so far and the pc of the running block.
    uint64_t progress_interval = 0;
    std::function<void(uint64_t instructions, uint32_t pc)> on_progress;
    // Every counted block: its first address and its number of instructions.
    std::function<void(uint32_t address, uint32_t instructions)> on_block;
};

enum class ending_kind { none, halt, kernel_entry, budget, error };

struct ending {
    ending_kind kind = ending_kind::none;
    uint32_t pc = 0;            // halt: the spinning branch; kernel entry: the entry; error: best known pc
    std::string message;        // error: what went wrong
    uint32_t fault_address = 0; // error: the address of an unmapped access, or BadVAddr of an address error
    int exception = -1;         // error: the CPU exception number, -1 for none
};

// CP0 registers read with mfc0 on the emulated CPU (Unicorn exposes only
// Status directly). Count does not advance in Unicorn: it reads what was last
// written. EPC is left out: Unicorn reports an exception before it sets it.
struct cp0_state {
    bool readable = false;
    uint32_t status = 0, config = 0, cause = 0, count = 0, compare = 0;
    uint32_t watch_lo = 0, watch_hi = 0, bad_vaddr = 0;
};

struct kernel_entry_state {
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0, lo = 0;
    cp0_state cp0;
    uint64_t instructions = 0;  // executed from the image's entry up to here
};

struct uart_access {
    uint32_t offset = 0;
    unsigned size = 0;
    bool write = false;
    uint32_t value = 0;
    uint32_t pc = 0;  // the accessing instruction, found in the running block
    bool violation = false;  // not a 32-bit store to 0x00 or a 32-bit load from 0x14
};

struct cache_op {
    uint32_t op = 0;       // bits 20..16 of the instruction
    uint32_t address = 0;  // effective address
    uint32_t pc = 0;
    bool operator==(const cache_op&) const = default;
};

struct sync_op {
    uint32_t stype = 0;
    uint32_t pc = 0;
    bool operator==(const sync_op&) const = default;
};

struct coherency_fault {
    uint32_t pc = 0;    // first instruction of the block fetched from the line
    uint32_t line = 0;  // virtual address of the line, as fetched
    bool data_dirty = false;
    bool instruction_stale = false;
};

inline constexpr uint32_t cache_op_writeback_invalidate_d = 0x15;
inline constexpr uint32_t cache_op_invalidate_i = 0x10;

class machine {
public:
    // Loads the image as the first-stage boot loader would. Throws image_error
    // for an image or placement the board refuses; a failure of the board
    // itself (the emulator refusing its set-up) becomes run()'s ending instead.
    explicit machine(config cfg);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Runs from the entry to an ending; call once.
    const ending& run();

    const ending& result() const;
    const elf_segment& segment() const;
    uint32_t run_address() const;
    uint32_t entry_pc() const;

    const std::string& transcript() const;
    const std::vector<uart_access>& uart_accesses() const;
    std::vector<uart_access> uart_violations() const;
    const std::vector<cache_op>& cache_ops() const;
    const std::vector<sync_op>& syncs() const;
    const std::vector<coherency_fault>& coherency_faults() const;  // checking mode

    const std::optional<kernel_entry_state>& kernel_entry() const;
    // Instructions executed, counted by whole blocks; the block of a final
    // halt is not counted.
    uint64_t instructions() const;
    uint64_t instructions_in(const std::string& range_name) const;

    // Checking mode: KSEG0 addresses of the first stored (loaded) bytes that
    // fall outside every given range (inside the given range), ascending.
    // Ranges are KSEG0 or KSEG1 addresses; both name the same RAM.
    std::vector<uint32_t> stores_outside(const std::vector<address_range>& allowed,
                                         size_t limit = 8) const;
    std::vector<uint32_t> loads_in(address_range range, size_t limit = 8) const;

    // RAM through a KSEG0 or KSEG1 address. Throws std::out_of_range.
    std::vector<uint8_t> read(uint32_t address, size_t length) const;
    uint32_t read_word(uint32_t address) const;

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

const char* ending_name(ending_kind kind);

}  // namespace board
