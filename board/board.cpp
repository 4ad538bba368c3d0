// Hook strategy: one block hook does the counting, the halt and kernel-entry
// checks and (in checking mode) the fetch side of the coherency model. Cache
// and sync instructions get a code hook each, restricted to their own address
// and added the first time a block holding one is about to run; Unicorn
// accepts hooks added from a callback, and the block is translated again with
// the hook in it. A per-instruction hook over all of memory would cost about
// twice as much on long blocks (measured on a 16-instruction loop: 730 vs
// 385 million instructions per second).
#include "board/board.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "build_config.h"

namespace board {
namespace {

constexpr uint32_t uart_window = 0x1000;
constexpr uint32_t uart_thr = 0x00;
constexpr uint32_t uart_lsr = 0x14;
constexpr uint32_t lsr_thr_empty = 0x20;

// A page of boot ROM space holds the short mfc0/mtc0 sequences that reach the
// CP0 registers Unicorn does not expose.
constexpr uint32_t stub_physical = 0x1fc00000;
// This is 0xbfc00000, the uncached KSEG1 view of the page, which the CPU can fetch from without
// any TLB entry.
constexpr uint32_t stub_address = 0xa0000000u | stub_physical;
constexpr uint32_t stub_size = 0x1000;
constexpr uint32_t max_ram = 256u << 20;  // stays clear of the UART and the stub

constexpr uint32_t line_size = 32;

constexpr uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
constexpr uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The top three address bits select the segment: 100 is KSEG0 (0x80000000 to 0x9fffffff) and 101
// is KSEG1 (0xa0000000 to 0xbfffffff). Both map straight to the low 29 bits, so 0x80001000 and
// 0xa0001000 are the same byte of RAM.
bool in_kseg0(uint32_t a) { return (a >> 29) == 4; }
bool in_kseg1(uint32_t a) { return (a >> 29) == 5; }
bool unmapped_window(uint32_t a) { return in_kseg0(a) || in_kseg1(a); }
uint32_t physical(uint32_t a) { return a & 0x1fffffffu; }

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

std::string size_text(uint32_t bytes) {
    // MiB are used for whole multiples alone: 1572864 bytes print as 1536 KiB rather than as a
    // rounded 1 MiB.
    return bytes % (1u << 20) ? std::to_string(bytes >> 10) + " KiB" : std::to_string(bytes >> 20) + " MiB";
}

// Encoding facts used by the observers.
constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr bool is_cache(uint32_t w) { return opcode(w) == 0x2f; }
// The mask leaves out bits 6 to 10, the sync type, so that each variant of sync is recognised.
constexpr bool is_sync(uint32_t w) { return (w & ~0x7c0u) == 0x0000000f; }
constexpr uint32_t field_rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t field_rt(uint32_t w) { return (w >> 16) & 31; }
constexpr int32_t field_simm(uint32_t w) { return int16_t(w & 0xffff); }

// A branch or jump whose target is itself: the loader's and the kernel's halt.
constexpr bool is_branch_to_self(uint32_t w, uint32_t pc) {
    // Branch offsets count words from the instruction after the branch, so 0xffff, which is -1,
    // leads back to the branch itself. Equal registers make the condition always true.
    if (opcode(w) == 0x04 && field_rs(w) == field_rt(w) && (w & 0xffff) == 0xffff)
        return true;  // beq $x, $x, . (b . is beq $0, $0, .)
    // A jump keeps the top four bits of pc + 4 and replaces the rest. At 0x80001000 a target field
    // of 0x400 gives 0x80000000 | 0x1000, the jump's own address.
    if (opcode(w) == 0x02)  // j .
        return (((pc + 4) & 0xf0000000u) | ((w & 0x03ffffffu) << 2)) == pc;
    return false;
}

// Data size of a load or store, 0 for anything else.
constexpr unsigned access_size(uint32_t w) {
    switch (opcode(w)) {
    case 0x20: case 0x24: case 0x28: return 1;        // lb lbu sb
    case 0x21: case 0x25: case 0x29: return 2;        // lh lhu sh
    case 0x22: case 0x23: case 0x26: case 0x2a:       // lwl lw lwr swl
    case 0x2b: case 0x2e: case 0x30: case 0x38: return 4;  // sw swr ll sc
    default: return 0;
    }
}

const char* exception_name(int n) {
    // These are the emulator's exception numbers as the interrupt hook receives them, not the
    // codes in the CP0 Cause register: a syscall is 17 here but 8 in Cause.
    switch (n) {
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 15: return "bus error on fetch";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 26: return "TLB miss on load or fetch";
    case 27: return "TLB miss on store";
    case 28: return "bus error on data";
    default: return "CPU exception";
    }
}

// Address errors and TLB misses leave the faulting address in BadVAddr.
constexpr bool sets_bad_vaddr(int exception) {
    return exception == 12 || exception == 13 || exception == 26 || exception == 27;
}

// Per-line coherency state.
enum : uint8_t { line_dirty = 1, line_stale = 2, line_reported = 4 };

// Tells run() why a hook stopped the engine, since uc_emu_start returns success for a requested
// stop. The value none after a return means that no hook asked for it.
enum class stop_reason { none, restart, halt, kernel_entry, budget, exception };

// One bit per index in 64-bit words, rounded up, so 65 entries take two words. set and get do not
// check the index; callers compare it with the RAM size first.
struct bitmap {
    std::vector<uint64_t> bits;
    void resize(size_t n) { bits.assign((n + 63) / 64, 0); }
    void set(size_t i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
    bool get(size_t i) const { return bits[i >> 6] >> (i & 63) & 1; }
};

}  // namespace

// State shared by the hooks and by run(). The hooks receive this object's address as their user
// pointer, so it must stay in one place for as long as the engine exists; machine holds it through
// a unique_ptr for that reason.
struct machine::impl {
    config cfg;
    elf_segment seg;
    uint32_t run_addr = 0;
    uint32_t entry = 0;
    uint32_t uart_physical = 0;
    address_range run_range;

    uc_engine* uc = nullptr;
    // The engine works directly on this memory, so host code sees guest stores at once. It must
    // not be resized after setup() has mapped it, since the engine keeps the pointer.
    std::vector<uint8_t> ram;

    ending end;
    std::string setup_failure;  // the emulator refused the board's set-up
    stop_reason stop = stop_reason::none;
    uint32_t restart_pc = 0;
    // Set while a CP0 stub runs, so that the observers ignore its instructions and an exception in
    // it is not taken for one of the guest program.
    bool in_stub = false;
    bool stub_failed = false;
    // Becomes true once a block starts outside the image's own range. Without it, an image that
    // runs at the kernel's load address would be mistaken for the kernel at its first block.
    bool left_run_range = false;
    bool kernel_seen = false;
    uint32_t block_pc = 0, block_size = 0;

    uint64_t total = 0;
    uint64_t next_progress = UINT64_MAX;  // the count at which on_progress is next called
    std::vector<uint64_t> range_counts;
    std::optional<kernel_entry_state> kernel;

    std::string transcript;
    std::vector<uart_access> uart;
    unsigned lsr_busy_left = 0;
    std::vector<cache_op> caches;
    std::vector<sync_op> syncs;
    std::unordered_set<uint32_t> hooked;

    std::vector<uint8_t> lines;  // checking mode: coherency state per line
    bitmap stored, loaded;       // checking mode: per RAM byte
    std::vector<coherency_fault> faults;

    // Closes the engine in the destructor body, before the members are destroyed, so that the RAM
    // it has mapped is still there.
    ~impl() {
        if (uc) uc_close(uc);
    }

    // Gives null unless the whole span lies in RAM and is addressed through KSEG0 or KSEG1. The
    // length is compared with the room left after p, because p + length could wrap around in 32
    // bits.
    const uint8_t* ram_at(uint32_t address, uint32_t length) const {
        if (!unmapped_window(address)) return nullptr;
        uint32_t p = physical(address);
        if (p >= ram.size() || ram.size() - p < length) return nullptr;
        return ram.data() + p;
    }

    uint32_t gpr(unsigned n) {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_0 + n, &v);
        return v;
    }

    // The reason is stored before the stop request, so that run() finds it when uc_emu_start
    // returns.
    void halt_emulation(stop_reason why) {
        stop = why;
        uc_emu_stop(uc);
    }

    // The instruction of the running block whose effective address is the
    // one accessed; the block start when none matches.
    uint32_t accessing_pc(uint32_t physical_address) {
        // Recomputes base register plus offset for each load and store of the block. With
        // 0xb8020000 in the base, lw at offset 0x14 gives 0x18020014 after the segment bits are
        // removed, which matches a read of the UART's status register.
        if (const uint8_t* code = ram_at(block_pc, block_size)) {
            for (uint32_t i = 0; i < block_size; i += 4) {
                uint32_t w = be32(code + i);
                unsigned size = access_size(w);
                if (!size) continue;
                uint32_t ea = gpr(field_rs(w)) + uint32_t(field_simm(w));
                if (physical(ea) <= physical_address && physical_address < physical(ea) + size)
                    return block_pc + i;
            }
        }
        return block_pc;
    }

    // Unicorn leaves neither PC nor EPC set when it reports an exception, so
    // find the instruction in the running block that explains it.
    uint32_t exception_pc(int number, uint32_t bad_vaddr) {
        const uint8_t* code = ram_at(block_pc, block_size);
        for (uint32_t i = 0; code && i < block_size; i += 4) {
            uint32_t w = be32(code + i);
            bool trap = opcode(w) == 0 && ((w & 0x3f) == 0x0c || (w & 0x3f) == 0x0d);  // syscall, break
            if ((number == 17 || number == 18) && trap) return block_pc + i;
            // For address errors and TLB misses the full virtual address must match, unlike in
            // accessing_pc, because BadVAddr keeps the segment bits.
            if (sets_bad_vaddr(number) && access_size(w) &&
                gpr(field_rs(w)) + uint32_t(field_simm(w)) == bad_vaddr)
                return block_pc + i;
        }
        // Reached when no load or store in the block explains the fault. The same exception
        // numbers also cover fetches, and an aligned address outside RAM and outside the block
        // points to a jump there. The unsigned subtraction covers addresses both below and above
        // the block.
        const bool may_be_fetch = number == 12 || number == 26;
        if (may_be_fetch && !ram_at(bad_vaddr, 1) && (bad_vaddr & 3) == 0 &&
            bad_vaddr - block_pc >= block_size)
            return bad_vaddr;  // a fetch from a bad address
        return block_pc;
    }

    void setup();
    void load();
    void run_stub(const std::vector<uint32_t>& words);
    cp0_state read_cp0();
    void on_block(uint32_t address, uint32_t size);
    void on_cache_or_sync(uint32_t address);
    void on_store(uint32_t address, int size, uint64_t value);
    void on_load(uint32_t address, int size);
};

// ---- ELF ----------------------------------------------------------------

namespace {

const char* machine_name(uint16_t m) {
    switch (m) {
    case 3: return "x86";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 40: return "ARM";
    case 62: return "x86-64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return nullptr;
    }
}

const char* type_name(uint16_t t) {
    switch (t) {
    case 1: return "an object file (ET_REL)";
    case 2: return "an executable (ET_EXEC)";
    case 3: return "a shared library or position-independent program (ET_DYN)";
    case 4: return "a core dump (ET_CORE)";
    default: return "of an unknown ELF type";
    }
}

// "a 64-bit little-endian x86-64 shared library ...": what the file is, read
// with its own class and byte order.
std::string describe_elf(const std::vector<uint8_t>& f) {
    // Expects at least 20 bytes, which parse_elf has checked by then. The type and machine fields
    // are read in the file's own byte order, so that a refused little-endian file is still named
    // correctly.
    const bool big = f[5] == 2;
    auto half = [&](size_t at) { return big ? be16(&f[at]) : uint16_t(f[at] | f[at + 1] << 8); };
    const uint16_t type = half(16), machine = half(18);
    const char* name = machine_name(machine);
    std::string text = std::string(f[4] == 2 ? "64-bit" : f[4] == 1 ? "32-bit" : "unknown-class") + " " +
                       (big ? "big-endian" : f[5] == 1 ? "little-endian" : "unknown-byte-order") + " " +
                       (name ? std::string(name) : "e_machine " + std::to_string(machine)) + " ELF file, " +
                       type_name(type);
    return text;
}

}  // namespace

elf_segment parse_elf(const std::vector<uint8_t>& f) {
    auto fail = [](const std::string& why) { throw image_error("boot image refused: " + why); };
    if (f.size() < 52) fail("file too short for an ELF header (" + std::to_string(f.size()) + " bytes)");
    if (!(f[0] == 0x7f && f[1] == 'E' && f[2] == 'L' && f[3] == 'F')) fail("no ELF magic: not an ELF file");
    // Built before the individual checks, so that each refusal below can say what the file is as
    // well as what is wrong with it.
    const std::string kind = ": it is a " + describe_elf(f) + ", but a boot image is a 32-bit big-endian MIPS executable";
    if (f[4] != 1) fail("not a 32-bit ELF file" + kind);
    if (f[5] != 2) fail("not big-endian" + kind);
    if (be16(&f[18]) != 8) fail("not a MIPS file (e_machine is not EM_MIPS)" + kind);
    if (be16(&f[16]) != 2) fail("not an executable (e_type is not ET_EXEC)" + kind);
    uint32_t entry = be32(&f[24]);
    uint32_t phoff = be32(&f[28]);
    uint16_t phentsize = be16(&f[42]);
    uint16_t phnum = be16(&f[44]);
    if (phnum == 0) fail("no program header");
    if (phentsize < 32) fail("program header entries shorter than 32 bytes");
    // Dividing the space left by the entry size avoids a product that could overflow, and testing
    // phoff first keeps the subtraction from wrapping.
    if (phoff > f.size() || (f.size() - phoff) / phentsize < phnum)
        fail("program header table runs past the end of the file");

    std::optional<elf_segment> found;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint8_t* ph = &f[phoff + size_t(i) * phentsize];
        if (be32(ph) != 1) continue;  // PT_LOAD only
        if (found) fail("more than one PT_LOAD segment");
        elf_segment s;
        s.file_offset = be32(ph + 4);
        s.vaddr = be32(ph + 8);
        s.file_size = be32(ph + 16);
        s.entry = entry;
        found = s;
    }
    if (!found) fail("no PT_LOAD segment");
    const elf_segment& s = *found;
    if (s.file_size == 0) fail("the PT_LOAD segment is empty");
    if (s.file_offset > f.size() || f.size() - s.file_offset < s.file_size)
        fail("the PT_LOAD segment runs past the end of the file");
    // The boot loader copies the segment to its address through KSEG0.
    if (!in_kseg0(s.vaddr) || !in_kseg0(s.vaddr + s.file_size - 1) || s.vaddr + s.file_size < s.vaddr)
        fail("the PT_LOAD segment (" + std::to_string(s.file_size) + " bytes at " + hex(s.vaddr) +
             ") is not inside KSEG0 (0x80000000 to 0x9fffffff): a user-space program, not a boot image");
    if (s.vaddr % 4) fail("the PT_LOAD segment's address " + hex(s.vaddr) + " is not word-aligned");
    // The unsigned difference catches both sides with one test: for a segment at 0x80001000, an
    // entry of 0x80000ffc gives 0xfffffffc, far above any segment size.
    if (entry - s.vaddr >= s.file_size) fail("the entry point lies outside the PT_LOAD segment");
    if (entry % 4) fail("the entry point " + hex(entry) + " is not word-aligned");
    return s;
}

// ---- set-up -------------------------------------------------------------

void machine::impl::setup() {
    if (cfg.ram_bytes == 0 || cfg.ram_bytes > max_ram || cfg.ram_bytes % 4096)
        throw placement_error("RAM size must be a multiple of 4 KiB from 4 KiB to 256 MiB");
    seg = parse_elf(cfg.image);
    run_addr = cfg.run_address.value_or(seg.vaddr);
    if (!unmapped_window(run_addr) || run_addr % 4)
        throw placement_error("run address " + hex(run_addr) + " is not a word-aligned KSEG0 or KSEG1 address");
    // The entry keeps its offset within the segment when the image is run elsewhere: linked at
    // 0x80001000 with entry 0x80001040 and run at 0x80400000, it starts at 0x80400040.
    entry = run_addr + (seg.entry - seg.vaddr);
    run_range = {run_addr, run_addr + seg.file_size};
    // Summed in 64 bits so that large sizes cannot wrap around and pass the comparison. The extra
    // bytes placed behind the image count as well.
    uint64_t needed = uint64_t(physical(run_addr)) + seg.file_size + cfg.past_image.size();
    if (needed > cfg.ram_bytes)
        throw placement_error("the image's segment (" + std::to_string(seg.file_size) + " bytes at " +
                              hex(run_addr) + ") does not fit in RAM: it ends " +
                              std::to_string(needed - cfg.ram_bytes) + " bytes past the end of the " +
                              size_text(cfg.ram_bytes) + " of RAM");

    uart_physical = physical(cfg.uart_base);
    ram.assign(cfg.ram_bytes, 0);
    if (cfg.progress_interval && cfg.on_progress) next_progress = cfg.progress_interval;
    // Runs parallel to cfg.count_ranges: the counter at index i belongs to the range at index i.
    range_counts.assign(cfg.count_ranges.size(), 0);
    if (cfg.checking) {
        lines.assign(cfg.ram_bytes / line_size, 0);
        stored.resize(cfg.ram_bytes);
        loaded.resize(cfg.ram_bytes);
    }

    auto check = [](uc_err e, const char* what) {
        if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
    };
    check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc), "uc_open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_74KF), "cpu model");
    // RAM is mapped at physical address 0. The CPU model turns KSEG0 and KSEG1 addresses into
    // physical ones, so this one mapping serves both views.
    check(uc_mem_map_ptr(uc, 0, ram.size(), UC_PROT_ALL, ram.data()), "RAM");
    check(uc_mem_map(uc, stub_physical, stub_size, UC_PROT_ALL), "stub page");

    auto mmio_read = [](uc_engine*, uint64_t offset, unsigned size, void* user) -> uint64_t {
        auto* m = static_cast<impl*>(user);
        uint32_t off = uint32_t(offset);
        uint32_t word = 0;
        // Any access within the status word counts as one poll. After a transmitted byte with
        // lsr_busy_reads = 2, the next two polls read 0 and the third reads 0x20, which exercises
        // the caller's wait loop.
        if ((off & ~3u) == uart_lsr) {
            word = lsr_thr_empty;
            if (m->lsr_busy_left) {
                --m->lsr_busy_left;
                word = 0;
            }
        }
        // Big-endian byte lanes of the 32-bit register.
        uint32_t shift = 8 * (4 - (off & 3) - std::min(size, 4u));
        // A narrow read picks its lanes out of the big-endian word: a byte read at 0x17 has shift
        // 0 and sees 0x20, while one at 0x14 has shift 24 and sees 0. Full words are handled apart
        // because a shift by 32 is undefined.
        uint32_t value = size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
        bool ok = size == 4 && off == uart_lsr;
        m->uart.push_back({off, size, false, value, m->accessing_pc(m->uart_physical + off), !ok});
        return value;
    };
    auto mmio_write = [](uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* m = static_cast<impl*>(user);
        uint32_t off = uint32_t(offset);
        // A full-word store to the transmit register is the one form of write that is no
        // violation. A narrower store into the same word is marked but still sent to the
        // transcript, so the output stays readable while the access is reported.
        bool ok = size == 4 && off == uart_thr;
        m->uart.push_back({off, size, true, uint32_t(value), m->accessing_pc(m->uart_physical + off), !ok});
        if ((off & ~3u) == uart_thr) {
            uint8_t byte = uint8_t(value);
            m->transcript.push_back(char(byte));
            if (m->cfg.on_uart_byte) m->cfg.on_uart_byte(byte);
            m->lsr_busy_left = m->cfg.lsr_busy_reads;
        }
    };
    // The board puts its UART where the build says the loader reaches it.
    if (uart_physical % uart_window || uart_physical < ram.size() ||
        (uart_physical < stub_physical + stub_size && stub_physical < uart_physical + uart_window))
        throw std::runtime_error("the UART base " + hex(cfg.uart_base) + " (physical " + hex(uart_physical) +
                                 ") is not a 4 KiB-aligned place clear of RAM and boot ROM, so the board has no "
                                 "UART there; build with the SoC's UART_BASE 0xb8020000");
    check(uc_mmio_map(uc, uart_physical, uart_window, mmio_read, this, mmio_write, this), "UART");

    uc_hook h;
    auto block_cb = [](uc_engine*, uint64_t address, uint32_t size, void* user) {
        static_cast<impl*>(user)->on_block(uint32_t(address), size);
    };
    // A begin address above the end address, here 1 and 0, asks Unicorn for a hook on all
    // addresses. The unary plus turns the captureless lambda into a function pointer that can be
    // cast.
    check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, (void*)+block_cb, this, 1, 0), "block hook");
    auto unmapped_cb = [](uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
        auto* m = static_cast<impl*>(user);
        // Returning false makes uc_emu_start fail, so run() takes its error branch. The address
        // and pc are recorded here because this is where the access itself is known; run() keeps a
        // pc that is already set.
        m->end.fault_address = uint32_t(address);
        bool fetch = type == UC_MEM_FETCH_UNMAPPED;
        m->end.pc = fetch ? uint32_t(address) : m->accessing_pc(physical(uint32_t(address)));
        return false;
    };
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, (void*)+unmapped_cb, this, 1, 0), "unmapped hook");
    auto intr_cb = [](uc_engine*, uint32_t number, void* user) {
        auto* m = static_cast<impl*>(user);
        // An exception in the stub is noted for run_stub and must not reach the guest's ending,
        // which would otherwise show a failure the program never had.
        if (m->in_stub) {
            m->stub_failed = true;
            uc_emu_stop(m->uc);
            return;
        }
        m->end.exception = int(number);
        m->halt_emulation(stop_reason::exception);
    };
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, (void*)+intr_cb, this, 1, 0), "interrupt hook");
    if (cfg.checking) {
        auto store_cb = [](uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
            static_cast<impl*>(user)->on_store(uint32_t(address), size, uint64_t(value));
        };
        auto load_cb = [](uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
            static_cast<impl*>(user)->on_load(uint32_t(address), size);
        };
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, (void*)+store_cb, this, 1, 0), "store hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, (void*)+load_cb, this, 1, 0), "load hook");
    }
}

// What the first-stage boot loader does: copy the segment, set the argument
// registers and the CP0 values asked for, and jump to the entry.
void machine::impl::load() {
    uint32_t p = physical(run_addr);
    // Copies through host memory, so the memory hooks do not see it: the image's bytes count
    // neither as stores nor as incoherent lines when the program starts.
    std::memcpy(&ram[p], &cfg.image[seg.file_offset], seg.file_size);
    if (!cfg.past_image.empty())
        std::memcpy(&ram[p + seg.file_size], cfg.past_image.data(), cfg.past_image.size());

    std::vector<uint32_t> stub;
    uint32_t config_value = cfg.cp0_config.value_or(0), status_value = cfg.cp0_status.value_or(0);
    // The mtc0 instructions take their values from t0 and t1, so both must be loaded before the
    // stub runs. The loop further down clears them again.
    uc_reg_write(uc, UC_MIPS_REG_T0, &config_value);
    uc_reg_write(uc, UC_MIPS_REG_T1, &status_value);
    if (cfg.cp0_config) stub.insert(stub.end(), {0x40888000u /* mtc0 t0, Config */, 0x000000c0u /* ehb */});
    if (cfg.cp0_status) stub.insert(stub.end(), {0x40896000u /* mtc0 t1, Status */, 0x000000c0u});
    if (!stub.empty()) run_stub(stub);

    uint32_t zero = 0;
    // Comes after the stub so that its leftovers do not reach the program, and before the
    // arguments, which it would erase. Register 0 is hardwired to zero and is skipped.
    for (int r = 1; r < 32; ++r) uc_reg_write(uc, UC_MIPS_REG_0 + r, &zero);
    for (int i = 0; i < 4; ++i) uc_reg_write(uc, UC_MIPS_REG_A0 + i, &cfg.args[i]);
}

void machine::impl::run_stub(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    // The guest is big-endian, so each word is laid out with its high byte first whatever the
    // host's order.
    for (uint32_t w : words) bytes.insert(bytes.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    bytes.insert(bytes.end(), {0, 0, 0, 0});  // the stop address
    uc_mem_write(uc, stub_physical, bytes.data(), bytes.size());
    in_stub = true;
    stub_failed = false;
    // Execution ends when the pc reaches the word behind the sequence: eight instructions stop at
    // 0xbfc00020. The flag around the call keeps these instructions out of the counts and out of
    // block_pc.
    uc_err e = uc_emu_start(uc, stub_address, stub_address + 4 * words.size(), 0, 0);
    in_stub = false;
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("CP0 access failed: ") + uc_strerror(e));
    // The interrupt hook stops the engine on request, which uc_emu_start reports as success, so
    // the failure has to travel through its own flag.
    if (stub_failed) throw std::runtime_error("CP0 access raised an exception");
}

cp0_state machine::impl::read_cp0() {
    std::array<uint32_t, 32> saved{};
    // The stub overwrites t0 to t6 and t8, so the registers are saved here and put back even if it
    // fails. Callers depend on that: the kernel must resume unchanged, and exception_pc computes
    // addresses from the guest's registers.
    for (int r = 0; r < 32; ++r) saved[r] = gpr(r);
    cp0_state s;
    try {
        run_stub({
            0x40086000u,  // mfc0 t0, Status
            0x40098000u,  // mfc0 t1, Config
            0x400a6800u,  // mfc0 t2, Cause
            0x400b4800u,  // mfc0 t3, Count
            0x400c5800u,  // mfc0 t4, Compare
            0x400d9000u,  // mfc0 t5, WatchLo
            0x400e9800u,  // mfc0 t6, WatchHi
            0x40184000u,  // mfc0 t8, BadVAddr
        });
        s.readable = true;
        // Register numbers follow the targets of the stub: t0 to t6 are 8 to 14, and t8 is 24.
        // Changing the order of the stub's words means changing these too.
        s.status = gpr(8), s.config = gpr(9), s.cause = gpr(10), s.count = gpr(11);
        s.compare = gpr(12), s.watch_lo = gpr(13), s.watch_hi = gpr(14), s.bad_vaddr = gpr(24);
    } catch (const std::runtime_error&) {
    }
    for (int r = 1; r < 32; ++r) uc_reg_write(uc, UC_MIPS_REG_0 + r, &saved[r]);
    return s;
}

// ---- observers ----------------------------------------------------------

// Runs before each block executes; stopping here leaves the block unexecuted,
// so a restart at its address loses nothing.
void machine::impl::on_block(uint32_t address, uint32_t size) {
    if (in_stub) return;
    block_pc = address;
    block_size = size;
    const uint8_t* code = ram_at(address, size ? size : 4);
    uint32_t count = size / 4;
    // Tested before the block runs, so the total does not exceed the budget. With a budget of 100
    // and 96 done, a block of 6 is not started and the count stays at 96.
    if (total + count > cfg.budget) {
        end.pc = address;
        return halt_emulation(stop_reason::budget);
    }
    // Fetching from a line the caches have not made coherent: checked before
    // anything else stops here, so the kernel's first line is checked too.
    if (cfg.checking && code && size) {
        bool kseg0 = in_kseg0(address);
        uint32_t first = physical(address) / line_size, last = (physical(address) + size - 1) / line_size;
        for (uint32_t l = first; l <= last; ++l) {
            uint8_t& st = lines[l];
            // A cached fetch can go wrong if the line is still dirty in the data cache or stale in
            // the instruction cache. An uncached fetch reads memory directly, so only data not yet
            // written back can mislead it.
            bool fault = kseg0 ? (st & (line_dirty | line_stale)) : (st & line_dirty);
            // Each bad line is reported once until its state changes. This also keeps a block that
            // is stopped and started again from giving the same fault twice.
            if (fault && !(st & line_reported)) {
                st |= line_reported;
                uint32_t line_va = (address & 0xe0000000u) | (l * line_size);
                // The fault's pc is the first instruction of the block within the line: a block
                // starting at 0x80001010 reports that address for its first line and 0x80001020
                // for the next.
                faults.push_back({std::max(address, line_va), line_va, bool(st & line_dirty), bool(st & line_stale)});
            }
        }
    }
    if (!run_range.contains(address)) left_run_range = true;
    // kernel_seen makes this stop happen once. run() may resume at the same address, and the block
    // must then pass through to the checks below and be executed.
    if (address == KERNEL_LOAD_ADDR && left_run_range && !kernel_seen) {
        kernel_seen = true;
        kernel_entry_state k;
        for (int r = 0; r < 32; ++r) k.gpr[r] = gpr(r);
        uc_reg_read(uc, UC_MIPS_REG_HI, &k.hi);
        uc_reg_read(uc, UC_MIPS_REG_LO, &k.lo);
        // The block at the entry has not been counted yet, so this is the number of instructions
        // before the kernel's first one.
        k.instructions = total;
        kernel = k;
        restart_pc = address;
        return halt_emulation(stop_reason::kernel_entry);
    }
    if (code) {
        // Unicorn runs cache and sync as no-operations: give each one a hook
        // of its own, then translate the block again with the hook in it.
        bool added = false;
        for (uint32_t i = 0; i < size; i += 4) {
            uint32_t w = be32(code + i);
            // insert succeeds once per address, which guarantees progress: on the restart the same
            // block finds its hooks in place and runs on. The hook stays when the code is
            // replaced, so the handler decodes the word again.
            if ((is_cache(w) || is_sync(w)) && hooked.insert(address + i).second) {
                uc_hook h;
                auto cb = [](uc_engine*, uint64_t pc, uint32_t, void* user) {
                    static_cast<impl*>(user)->on_cache_or_sync(uint32_t(pc));
                };
                uc_hook_add(uc, &h, UC_HOOK_CODE, (void*)+cb, this, address + i, address + i);
                added = true;
            }
        }
        if (added) {
            // Drops the translation made before the hooks existed; running it again would skip
            // them.
            uc_ctl_remove_cache(uc, address, address + size);
            restart_pc = address;
            return halt_emulation(stop_reason::restart);
        }
    }
    // Looking at the first instruction is enough. If the branch first runs at the end of a longer
    // block, it jumps to itself and so begins a block of its own, which is caught here.
    if (code && is_branch_to_self(be32(code), address)) {
        end.pc = address;
        return halt_emulation(stop_reason::halt);
    }
    // Counted after each possible stop, so a block that is restarted is counted once and one that
    // is stopped for good is not counted.
    total += count;
    if (total >= next_progress) {
        // The next report is due one interval after this one, not at a round multiple: with an
        // interval of 1000, a report at 1003 is followed by one at 2003 or later. The initial
        // maximum keeps an unset callback from being called.
        next_progress = total + cfg.progress_interval;
        cfg.on_progress(total, address);
    }
    // A block belongs entirely to the ranges that contain its first address. Ranges may overlap,
    // and each of them then gets the full count.
    for (size_t i = 0; i < cfg.count_ranges.size(); ++i)
        if (cfg.count_ranges[i].range.contains(address)) range_counts[i] += count;
    if (cfg.on_block) cfg.on_block(address, count);
}

void machine::impl::on_cache_or_sync(uint32_t pc) {
    const uint8_t* code = ram_at(pc, 4);
    if (!code || in_stub) return;
    uint32_t w = be32(code);  // the code may since have been replaced
    if (is_sync(w)) {
        syncs.push_back({(w >> 6) & 31, pc});
    } else if (is_cache(w)) {
        uint32_t op = field_rt(w);
        // The registers have not changed since the instruction was reached, so this is the address
        // the cache operation acts on.
        uint32_t ea = gpr(field_rs(w)) + uint32_t(field_simm(w));
        caches.push_back({op, ea, pc});
        if (cfg.checking && unmapped_window(ea) && physical(ea) < ram.size()) {
            uint8_t& st = lines[physical(ea) / line_size];
            // Each operation removes its own mark. After a cached store a line is dirty and stale:
            // the write-back leaves it stale, so a cached fetch still faults until the
            // instruction-cache line is invalidated as well. Clearing line_reported lets that
            // remaining fault be reported.
            if (op == cache_op_writeback_invalidate_d) st &= uint8_t(~(line_dirty | line_reported));
            if (op == cache_op_invalidate_i) st &= uint8_t(~(line_stale | line_reported));
        }
    }
}

// The hook runs before the store lands. A store that leaves a byte as it was
// makes no line incoherent: memory and cache then hold the same bytes.
void machine::impl::on_store(uint32_t address, int size, uint64_t value) {
    if (in_stub || !unmapped_window(address)) return;
    uint32_t p = physical(address);
    for (int i = 0; i < size; ++i) {
        if (p + i >= ram.size()) return;
        // Recorded before the comparison below, so a store of an unchanged value still shows up in
        // stores_outside.
        stored.set(p + i);
        // Byte i of the access lies at the next higher address, so a word store of 0x11223344
        // compares 0x11 with the first byte of RAM.
        const uint8_t new_byte = uint8_t(value >> (8 * (size - 1 - i)));  // big-endian
        if (ram[p + i] == new_byte) continue;
        uint8_t& st = lines[(p + i) / line_size];
        // A KSEG0 store stays in the data cache at first, so memory and the instruction cache are
        // both behind. A KSEG1 store goes straight to memory and leaves just the instruction cache
        // behind.
        uint8_t marks = in_kseg0(address) ? (line_dirty | line_stale) : line_stale;
        // The reported flag is cleared when a store adds a mark the line did not have. Further
        // stores to a line already marked this way do not cause a second report.
        if ((st & marks) != marks) st = uint8_t((st | marks) & ~line_reported);
    }
}

void machine::impl::on_load(uint32_t address, int size) {
    if (in_stub || !unmapped_window(address)) return;
    uint32_t p = physical(address);
    for (int i = 0; i < size && p + i < ram.size(); ++i) loaded.set(p + i);
}

// ---- machine ------------------------------------------------------------

machine::machine(config cfg) : impl_(std::make_unique<impl>()) {
    impl_->cfg = std::move(cfg);
    try {
        impl_->setup();
        // Needs what setup() has worked out: the parsed segment, the run address, the allocated
        // RAM and the open engine.
        impl_->load();
    } catch (const image_error&) {
        throw;
    } catch (const std::exception& e) {
        // Other failures are kept rather than thrown, so the object exists, its accessors work,
        // and run() returns the message as an ending of kind error.
        impl_->setup_failure = std::string("the board could not be set up: ") + e.what();
    }
}

machine::~machine() = default;

const ending& machine::run() {
    impl& m = *impl_;
    if (!m.setup_failure.empty()) {
        m.end.kind = ending_kind::error;
        m.end.message = m.setup_failure;
        m.end.pc = m.entry;
        return m.end;
    }
    uint32_t pc = m.entry;
    for (;;) {
        m.stop = stop_reason::none;
        // The last two zeros mean no time limit and no instruction limit. Ending the run is left
        // to the hooks, which set stop, and to errors from the engine.
        uc_err e = uc_emu_start(m.uc, pc, 0, 0, 0);
        if (e != UC_ERR_OK) {
            m.end.kind = ending_kind::error;
            m.end.message = uc_strerror(e);
            // An unmapped access has already recorded a more exact pc; for other errors the start
            // of the last block is the closest known place.
            if (!m.end.pc) m.end.pc = m.block_pc;
            return m.end;
        }
        switch (m.stop) {
        case stop_reason::restart:
            pc = m.restart_pc;
            continue;
        case stop_reason::kernel_entry:
            // Done here and not in the block hook, because reading CP0 starts the emulator itself
            // and so waits until the guest has stopped. The registers are restored, so continuing
            // at restart_pc is seamless.
            m.kernel->cp0 = m.read_cp0();
            if (!m.cfg.stop_at_kernel) {
                pc = m.restart_pc;
                continue;
            }
            m.end.kind = ending_kind::kernel_entry;
            m.end.pc = m.restart_pc;
            return m.end;
        case stop_reason::halt:
            m.end.kind = ending_kind::halt;
            return m.end;
        case stop_reason::budget:
            m.end.kind = ending_kind::budget;
            return m.end;
        case stop_reason::exception: {
            cp0_state c = m.read_cp0();
            m.end.kind = ending_kind::error;
            m.end.message = exception_name(m.end.exception);
            // BadVAddr is taken over only for exceptions that set it; for a syscall or an overflow
            // it could still hold the address of some earlier fault.
            m.end.fault_address = sets_bad_vaddr(m.end.exception) ? c.bad_vaddr : 0;
            // Comes after read_cp0, which supplies the address and puts the guest's registers
            // back. block_pc still names the guest's block, since on_block returns early for stub
            // code.
            m.end.pc = m.exception_pc(m.end.exception, m.end.fault_address);
            return m.end;
        }
        case stop_reason::none: {
            uint32_t now = 0;
            uc_reg_read(m.uc, UC_MIPS_REG_PC, &now);
            m.end.kind = ending_kind::error;
            m.end.message = "emulation stopped without an ending";
            m.end.pc = now;
            return m.end;
        }
        }
    }
}

// The accessors that return references point into the implementation object, so their results last
// as long as the machine and change if it runs further.
const ending& machine::result() const { return impl_->end; }
const elf_segment& machine::segment() const { return impl_->seg; }
uint32_t machine::run_address() const { return impl_->run_addr; }
uint32_t machine::entry_pc() const { return impl_->entry; }
const std::string& machine::transcript() const { return impl_->transcript; }
const std::vector<uart_access>& machine::uart_accesses() const { return impl_->uart; }
const std::vector<cache_op>& machine::cache_ops() const { return impl_->caches; }
const std::vector<sync_op>& machine::syncs() const { return impl_->syncs; }
const std::vector<coherency_fault>& machine::coherency_faults() const { return impl_->faults; }
const std::optional<kernel_entry_state>& machine::kernel_entry() const { return impl_->kernel; }
uint64_t machine::instructions() const { return impl_->total; }

std::vector<uart_access> machine::uart_violations() const {
    std::vector<uart_access> v;
    for (const auto& a : impl_->uart)
        if (a.violation) v.push_back(a);
    return v;
}

uint64_t machine::instructions_in(const std::string& name) const {
    // If two ranges share a name, the first one answers. An unknown name throws instead of
    // returning 0, which would look like code that was not reached.
    for (size_t i = 0; i < impl_->cfg.count_ranges.size(); ++i)
        if (impl_->cfg.count_ranges[i].name == name) return impl_->range_counts[i];
    throw std::out_of_range("no instruction-count range named " + name);
}

namespace {

std::pair<uint32_t, uint32_t> physical_range(address_range r) {
    // The end is derived from the length, because masking it could wrap: a range ending at
    // 0xa0000000 would get the physical end 0. From 0x9ffff000 it correctly runs from 0x1ffff000
    // to 0x20000000.
    return {physical(r.begin), physical(r.begin) + (r.end - r.begin)};
}

}  // namespace

std::vector<uint32_t> machine::stores_outside(const std::vector<address_range>& allowed, size_t limit) const {
    if (!impl_->cfg.checking) throw std::logic_error("stores are recorded in checking mode only");
    std::vector<uint32_t> out;
    const auto& bits = impl_->stored.bits;
    for (size_t w = 0; w < bits.size() && out.size() < limit; ++w) {
        // Visits just the set bits: b & (b - 1) clears the lowest one, and the count of trailing
        // zeros gives its position. Words without stores cost one test, which matters with one bit
        // per byte of RAM.
        for (uint64_t b = bits[w]; b && out.size() < limit; b &= b - 1) {
            uint32_t p = uint32_t(w * 64 + __builtin_ctzll(b));
            bool ok = std::any_of(allowed.begin(), allowed.end(), [p](address_range r) {
                auto [lo, hi] = physical_range(r);
                return p >= lo && p < hi;
            });
            // The bitmap records physical bytes, so each address is given in its KSEG0 form even
            // if the store went through KSEG1.
            if (!ok) out.push_back(0x80000000u | p);
        }
    }
    return out;
}

std::vector<uint32_t> machine::loads_in(address_range range, size_t limit) const {
    if (!impl_->cfg.checking) throw std::logic_error("loads are recorded in checking mode only");
    std::vector<uint32_t> out;
    auto [lo, hi] = physical_range(range);
    // Cuts the range to RAM, since bitmap::get does not check its index. A range entirely beyond
    // RAM then gives an empty result.
    hi = std::min<uint32_t>(hi, uint32_t(impl_->ram.size()));
    for (uint32_t p = lo; p < hi && out.size() < limit; ++p)
        if (impl_->loaded.get(p)) out.push_back(0x80000000u | p);
    return out;
}

std::vector<uint8_t> machine::read(uint32_t address, size_t length) const {
    const uint8_t* p = impl_->ram_at(address, uint32_t(length));
    if (!p) throw std::out_of_range("not RAM through KSEG0 or KSEG1");
    // Returns a copy, so the bytes stay as they were even if the machine runs on.
    return {p, p + length};
}

uint32_t machine::read_word(uint32_t address) const {
    auto b = read(address, 4);
    return be32(b.data());
}

const char* ending_name(ending_kind kind) {
    switch (kind) {
    case ending_kind::none: return "none";
    case ending_kind::halt: return "halt";
    case ending_kind::kernel_entry: return "kernel entry";
    case ending_kind::budget: return "budget exceeded";
    case ending_kind::error: return "emulation error";
    }
    return "?";
}

}  // namespace board
