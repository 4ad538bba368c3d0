/*
 * Runs small MIPS programs on the emulated board and checks what the machine recorded about them.
 * Most tests wrap instruction words or a prebuilt binary in a minimal ELF file, adjust a
 * board::config, move it into a board::machine, call run() and then compare the ending, registers,
 * transcript or access lists. Expected pcs are offsets from load_addr, so they depend on the exact
 * layout of those programs. The ELF and placement tests stop earlier, at the exception thrown by
 * the parser or the constructor. Callbacks capture locals that are declared before the machine and
 * so outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "board/board.h"

namespace {

using board::address_range;
using board::ending_kind;

// Segments are linked here, and the relocate program's kernel is also copied to and entered at
// this address.
constexpr uint32_t load_addr = 0x80060000;
// Branch offsets count words from the delay slot, so 0xffff, which is -1, leads back to the branch
// itself.
constexpr uint32_t halt_word = 0x1000ffff;  // b .
constexpr uint32_t nop = 0;

// Uses EXPECT because ASSERT cannot return from a function that yields a value. A missing file
// marks the test failed and gives an empty program.
std::vector<uint8_t> program(const std::string& name) {
    std::ifstream in(std::string(BOARD_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lays the words out high byte first, as the big-endian CPU fetches them: 0x1000ffff becomes 10 00
// ff ff.
std::vector<uint8_t> words(std::initializer_list<uint32_t> list) {
    std::vector<uint8_t> out;
    for (uint32_t w : list) out.insert(out.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    return out;
}

// Overwrites four bytes in place, most significant first; f must already reach at + 4. The tests
// also use it to spoil single header fields.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

// A minimal ELF32 big-endian MIPS executable: the headers, then the segment at
// file offset 0x100.
constexpr size_t segment_offset = 0x100;
// The 32-byte program header follows the 52-byte file header directly, and the gap up to 0x100
// leaves room for a second one. The entry point is the segment's first byte. Tests patch these
// fields by offset, so the layout must not move.
std::vector<uint8_t> make_elf(const std::vector<uint8_t>& segment, uint32_t vaddr = load_addr) {
    std::vector<uint8_t> f(segment_offset + segment.size(), 0);
    // After the magic come class 1 (32-bit), data 2 (big-endian) and version 1.
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 2, f[6] = 1;
    put16(f, 16, 2);  // ET_EXEC
    put16(f, 18, 8);  // EM_MIPS
    put32(f, 20, 1);
    put32(f, 24, vaddr);
    put32(f, 28, 52);
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, 1);
    put32(f, 52, 1);  // PT_LOAD
    put32(f, 56, segment_offset);
    put32(f, 60, vaddr);
    put32(f, 64, vaddr);
    // File size and memory size are equal, so there is no zero-filled part after the segment.
    put32(f, 68, uint32_t(segment.size()));
    put32(f, 72, uint32_t(segment.size()));
    put32(f, 76, 5);
    put32(f, 80, 0x1000);
    std::copy(segment.begin(), segment.end(), f.begin() + segment_offset);
    return f;
}

// The budget makes a program that fails to halt end quickly with ending_kind::budget instead of
// running on.
board::config config_for(const std::vector<uint8_t>& segment) {
    board::config c;
    c.image = make_elf(segment);
    c.budget = 10'000'000;
    return c;
}

// ---- UART -----------------------------------------------------------------

TEST(BoardUart, TranscriptAndFlaggedAccesses) {
    // The program sends "Hi\n" with word stores, then 'X' with a byte store, then loads from
    // offset 4. The last two are flagged, yet the 'X' still reaches the transcript.
    board::machine m(config_for(program("uart")));
    const auto& e = m.run();
    ASSERT_EQ(e.kind, ending_kind::halt) << e.message;
    EXPECT_EQ(m.transcript(), "Hi\nX");

    auto v = m.uart_violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(v[0].write);
    EXPECT_EQ(v[0].offset, 0u);
    EXPECT_EQ(v[0].size, 1u);
    EXPECT_EQ(v[0].value, uint32_t('X'));
    // The two offending instructions are adjacent at fixed offsets in the binary, so changing the
    // program moves these pcs.
    EXPECT_EQ(v[0].pc, load_addr + 0x100);
    EXPECT_FALSE(v[1].write);
    EXPECT_EQ(v[1].offset, 4u);
    EXPECT_EQ(v[1].size, 4u);
    EXPECT_EQ(v[1].pc, load_addr + 0x104);

    // Every other access is a 32-bit THR store or LSR load.
    size_t thr = 0;
    for (const auto& a : m.uart_accesses()) {
        if (a.violation) continue;
        EXPECT_EQ(a.size, 4u);
        EXPECT_EQ(a.offset, a.write ? 0x00u : 0x14u);
        thr += a.write;
    }
    // One store for each of 'H', 'i' and '\n'; the flagged 'X' was skipped above.
    EXPECT_EQ(thr, 3u);
}

TEST(BoardUart, BusyLineStatusReadsAreWaitedOut) {
    // Three bytes are sent with waiting, and each costs busy + 2 reads: 3 * 2 = 6 when never busy,
    // 3 * 5 = 15 with three busy reads. The flagged 'X' adds none.
    struct Case { unsigned busy; size_t lsr_reads; };
    // Per byte: one read before the store, then busy + 1 after it.
    for (Case c : {Case{0, 6}, Case{3, 15}}) {
        auto cfg = config_for(program("uart"));
        cfg.lsr_busy_reads = c.busy;
        std::string echoed;
        cfg.on_uart_byte = [&](uint8_t b) { echoed.push_back(char(b)); };
        board::machine m(std::move(cfg));
        ASSERT_EQ(m.run().kind, ending_kind::halt);
        size_t reads = std::count_if(m.uart_accesses().begin(), m.uart_accesses().end(),
                                     [](const board::uart_access& a) { return !a.write && a.offset == 0x14; });
        EXPECT_EQ(reads, c.lsr_reads) << "busy " << c.busy;
        EXPECT_EQ(m.transcript(), "Hi\nX");
        // The callback has to deliver the same bytes in the same order as the transcript,
        // including the one from the flagged store.
        EXPECT_EQ(echoed, m.transcript());
    }
}

// ---- cache and sync -------------------------------------------------------

TEST(BoardCache, RecordsEffectiveAddressesAndSyncsInOrder) {
    board::machine m(config_for(program("cache_sync")));
    ASSERT_EQ(m.run().kind, ending_kind::halt);

    std::vector<std::pair<uint32_t, uint32_t>> got;  // op, address
    for (const auto& c : m.cache_ops()) {
        got.emplace_back(c.op, c.address);
        // Reads the instruction back at the recorded pc: the top six bits must be the CACHE opcode
        // 0x2f, and bits 16 to 20 hold the operation.
        uint32_t w = m.read_word(c.pc);
        EXPECT_EQ(w >> 26, 0x2fu) << std::hex << c.pc;
        EXPECT_EQ((w >> 16) & 31, c.op) << std::hex << c.pc;
    }
    std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x15, 0x81800040}, {0x10, 0x81800020},  // offsets 0 and -32
        {0x15, 0x80100020}, {0x15, 0x80100040}, {0x15, 0x80100060},  // every pass of the loop
    };
    EXPECT_EQ(got, want);
    // Entries 2 to 4 come from one instruction in a loop, so the pc repeats while the address
    // advances by a 32-byte line.
    EXPECT_EQ(m.cache_ops()[2].pc, m.cache_ops()[4].pc);

    ASSERT_EQ(m.syncs().size(), 2u);
    EXPECT_EQ(m.syncs()[0].stype, 0u);
    EXPECT_EQ(m.syncs()[1].stype, 0x13u);
    EXPECT_EQ(m.syncs()[1].pc, m.syncs()[0].pc + 4);
    // A plain SYNC, whose stype field is zero. The second one follows in the next word with stype
    // 0x13.
    EXPECT_EQ(m.read_word(m.syncs()[0].pc), 0x0000000fu);
    // Both syncs stand after the last cache operation in the code.
    EXPECT_GT(m.syncs()[0].pc, m.cache_ops().back().pc);
}

// ---- endings --------------------------------------------------------------

TEST(BoardEnding, HaltIsABranchToItself) {
    struct Case { const char* name; uint32_t word; uint32_t halt_pc; };
    // The tested word sits at index 2, hence load_addr + 8. Each form that branches to itself
    // halts there. The bne compares a register with itself, so it is not taken and execution goes
    // on to the halt word at index 4, load_addr + 16.
    const Case cases[] = {
        {"b .", halt_word, load_addr + 8},
        {"beq t1, t1, .", 0x1129ffff, load_addr + 8},
        {"j .", 0x08000000 | (((load_addr + 8) >> 2) & 0x03ffffff), load_addr + 8},
        {"bne t1, t1, . falls through", 0x1529ffff, load_addr + 16},
    };
    for (const Case& c : cases) {
        board::machine m(config_for(words({nop, nop, c.word, nop, halt_word, nop})));
        const auto& e = m.run();
        EXPECT_EQ(e.kind, ending_kind::halt) << c.name;
        EXPECT_EQ(e.pc, c.halt_pc) << c.name;
        // These programs start at load_addr, the address where the kernel tests see the kernel
        // entered, and starting there must not count as an entry.
        EXPECT_FALSE(m.kernel_entry()) << c.name;
    }
}

TEST(BoardEnding, BudgetStopsALoopThatNeverHalts) {
    // 1: nop; b 2f; nop; 2: b 1b; nop
    auto cfg = config_for(words({nop, 0x10000001, nop, 0x1000fffc, nop}));
    // A pass is two blocks, of three and two instructions, and neither branch targets itself. The
    // run stops on a block boundary, so the count may fall short of 1000 by up to one block of
    // three but must not exceed it.
    cfg.budget = 1000;
    board::machine m(std::move(cfg));
    const auto& e = m.run();
    EXPECT_EQ(e.kind, ending_kind::budget);
    EXPECT_LE(m.instructions(), 1000u);
    EXPECT_GE(m.instructions(), 997u);
}

TEST(BoardEnding, EmulationErrorsNameThePcAndTheAddress) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        uint32_t pc, address;
        int exception;
        // Left empty, the board keeps its own Status. The TLB cases need ERL clear, as in
        // 0x10400000, because MIPS treats the low 2 GiB as unmapped while ERL is set.
        std::optional<uint32_t> status = std::nullopt;  // CP0 Status at entry
    };
    // An exception of -1 marks an access that found no memory, without a CPU exception. For a
    // failed fetch, pc and address are both the jump target, not the jump. A break has no address,
    // so 0 is expected. In the first case lui gives 0xb0000000 and the load adds 8.
    const Case cases[] = {
        {"load past RAM", words({0x3c08b000, 0x8d090008, halt_word, nop}), load_addr + 4, 0xb0000008, -1},
        {"fetch past RAM", words({0x3c08b000, 0x01000008, nop}), 0xb0000000, 0xb0000000, -1},
        {"unaligned load", words({0x3c088010, 0x8d090001, halt_word, nop}), load_addr + 4, 0x80100001, 12},
        {"break", words({nop, 0x0000000d, halt_word, nop}), load_addr + 4, 0, 18},
        // lui t0, 0x1802; sw t1, 0(t0) with ERL clear: a mapped address, and no TLB entry.
        {"store through the TLB", words({0x3c081802, 0xad090000, halt_word, nop}), load_addr + 4, 0x18020000, 27,
         0x10400000},
        {"load through the TLB", words({0x3c081802, 0x8d090000, halt_word, nop}), load_addr + 4, 0x18020000, 26,
         0x10400000},
        // lui t0, 0x0040; jr t0
        {"jump through the TLB", words({0x3c080040, 0x01000008, nop}), 0x00400000, 0x00400000, 26, 0x10400000},
    };
    for (const Case& c : cases) {
        auto cfg = config_for(c.code);
        cfg.cp0_status = c.status;
        board::machine m(std::move(cfg));
        const auto& e = m.run();
        EXPECT_EQ(e.kind, ending_kind::error) << c.name;
        EXPECT_EQ(e.pc, c.pc) << c.name << std::hex << " pc " << e.pc;
        EXPECT_EQ(e.fault_address, c.address) << c.name << std::hex << " address " << e.fault_address;
        EXPECT_EQ(e.exception, c.exception) << c.name;
        EXPECT_FALSE(e.message.empty()) << c.name;
    }
}

// ---- kernel entry ---------------------------------------------------------

// Layout of the relocate program (checked below).
constexpr uint32_t relocate_size = 0x120;
// Stage 2 fills the rest of the image, 0x120 - 0xa0 = 0x80 bytes, and carries the kernel inside it
// at image offset 0x100.
constexpr uint32_t stage2_offset = 0xa0;
constexpr uint32_t stage2_size = relocate_size - stage2_offset;
// Five instruction words.
constexpr uint32_t kernel_size = 0x14;
constexpr uint32_t stage2_addr = 0x81800000;
// Flag bit in the word that the program reads just past its own image; without it no cache
// operation or sync is issued.
constexpr uint32_t with_cache_ops = 1;

board::config relocate_config(uint32_t flags) {
    auto cfg = config_for(program("relocate"));
    // Placed directly after the image. The first word is the flags; the second is a marker that
    // the program must leave unread, which the loads_in test checks.
    cfg.past_image = words({flags, 0xdeadbeef});
    cfg.args = {0x11111111, 0x22222222, 0xfffffffe, 0};
    // Switches on the coherency model and the load and store records that the tests query.
    cfg.checking = true;
    return cfg;
}

TEST(BoardKernelEntry, StopsAtTheKernelWithRegistersAndCp0) {
    ASSERT_EQ(program("relocate").size(), relocate_size);
    // The linked address, another KSEG0 address, and the KSEG1 name of that same memory. In the
    // first case the kernel is copied over stage 1, so stage 2 must already be running elsewhere.
    for (uint32_t run : {load_addr, 0x80200000u, 0xa0200000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << "run address " << run);
        auto cfg = relocate_config(with_cache_ops);
        cfg.run_address = run;
        cfg.cp0_status = 0x0040ff04;
        cfg.cp0_config = 0x80008482;  // K0 = 2, uncached
        // Ranges are named by where the code runs, so stage 1 moves with the run address while
        // stage 2 is counted at its copy. The end address is exclusive.
        cfg.count_ranges = {{"stage1", {run, run + relocate_size}}, {"stage2", {stage2_addr, stage2_addr + stage2_size}}};
        board::machine m(std::move(cfg));
        EXPECT_EQ(m.entry_pc(), run);
        // The extra words must follow the image to its run address.
        EXPECT_EQ(m.read(run + relocate_size, 8), words({with_cache_ops, 0xdeadbeef}));

        const auto& e = m.run();
        ASSERT_EQ(e.kind, ending_kind::kernel_entry) << e.message;
        // The kernel is entered at its fixed address wherever the loader itself ran.
        EXPECT_EQ(e.pc, load_addr);
        const auto& k = m.kernel_entry();
        ASSERT_TRUE(k);
        EXPECT_EQ(k->gpr[4], 0x11111111u);
        EXPECT_EQ(k->gpr[5], 0x22222222u);
        EXPECT_EQ(k->gpr[6], 0xfffffffeu);
        EXPECT_EQ(k->gpr[7], 0u);
        EXPECT_EQ(k->gpr[16], 0x12345678u);  // s0, set by stage 2
        EXPECT_EQ(k->gpr[10], load_addr);    // t2, the jump register
        ASSERT_TRUE(k->cp0.readable);
        // Compared with the 0x0040ff04 set above, ERL (0x4) has been cleared and CU0 (0x10000000)
        // set.
        EXPECT_EQ(k->cp0.status, 0x1040ff00u);
        // The K0 field went from 2 to 3, turning KSEG0 from uncached to cached; the other bits are
        // untouched.
        EXPECT_EQ(k->cp0.config, 0x80008483u);

        EXPECT_EQ(k->instructions, m.instructions());
        EXPECT_GT(m.instructions_in("stage1"), 20u);
        EXPECT_GT(m.instructions_in("stage2"), 20u);
        // The two stages account for every instruction, so nothing ran outside them and none of
        // the kernel's own instructions were counted before the stop.
        EXPECT_EQ(m.instructions_in("stage1") + m.instructions_in("stage2"), k->instructions);
        EXPECT_TRUE(m.coherency_faults().empty());
        EXPECT_EQ(m.transcript(), "");
        // The kernel lies at 0x100 - 0xa0 = 0x60 inside stage 2's copy, so this compares
        // 0x81800060 with the final place.
        EXPECT_EQ(m.read(load_addr, kernel_size), m.read(stage2_addr + (0x100 - stage2_offset), kernel_size));
    }
}

TEST(BoardKernelEntry, TheKernelRunsOnWhenAsked) {
    auto cfg = relocate_config(with_cache_ops);
    // The other kernel tests leave this field alone and stop at the entry.
    cfg.stop_at_kernel = false;
    board::machine m(std::move(cfg));
    const auto& e = m.run();
    ASSERT_EQ(e.kind, ending_kind::halt) << e.message;
    // lui, li and sw take offsets 0, 4 and 8, so the branch to itself is at 0xc.
    EXPECT_EQ(e.pc, load_addr + 0xc);
    ASSERT_TRUE(m.kernel_entry());
    EXPECT_EQ(m.transcript(), "K");
    // lui, li, sw, then b . with its delay slot; the halt block is not counted.
    EXPECT_EQ(m.instructions(), m.kernel_entry()->instructions + 5);
}

// ---- coherency --------------------------------------------------------------

TEST(BoardCoherency, CodeStoredAndFetchedNeedsTheRightCacheOps) {
    // Bits of the ops argument: d asks the program for the data cache operation, i for the
    // instruction cache one.
    constexpr uint32_t d = 1, i = 2;
    struct Case {
        const char* name;
        uint32_t store_at, ops, fetch_at;
        // A fault is expected exactly when dirty or stale is; the two tell which flags the fault
        // carries.
        bool fault, dirty, stale;
    };
    const Case cases[] = {
        {"cached store, no ops, cached fetch", 0x80100000, 0, 0x80100000, true, true, true},
        {"cached store, both ops, cached fetch", 0x80100000, d | i, 0x80100000, false, false, false},
        {"cached store, D only, cached fetch", 0x80100000, d, 0x80100000, true, false, true},
        {"cached store, I only, cached fetch", 0x80100000, i, 0x80100000, true, true, false},
        {"cached store, D only, uncached fetch", 0x80100000, d, 0xa0100000, false, false, false},
        {"cached store, no ops, uncached fetch", 0x80100000, 0, 0xa0100000, true, true, true},
        {"uncached store, no ops, uncached fetch", 0xa0100040, 0, 0xa0100040, false, false, false},
        {"uncached store, no ops, cached fetch", 0xa0100040, 0, 0x80100040, true, false, true},
        {"uncached store, I only, cached fetch", 0xa0100040, i, 0x80100040, false, false, false},
    };
    for (const Case& c : cases) {
        auto cfg = config_for(program("coherency"));
        cfg.checking = true;
        // The program takes its whole scenario from a0 to a2, so one binary serves every row.
        cfg.args = {c.store_at, c.ops, c.fetch_at, 0};
        board::machine m(std::move(cfg));
        const auto& e = m.run();
        ASSERT_EQ(e.kind, ending_kind::halt) << c.name << ": " << e.message;
        // The instruction stored is itself a halt, so the run ends at the address it was fetched
        // from.
        EXPECT_EQ(e.pc, c.fetch_at) << c.name;
        const auto& f = m.coherency_faults();
        ASSERT_EQ(f.size(), c.fault ? 1u : 0u) << c.name;
        if (c.fault) {
            EXPECT_EQ(f[0].pc, c.fetch_at) << c.name;
            EXPECT_EQ(f[0].line, c.fetch_at & ~31u) << c.name;
            EXPECT_EQ(f[0].data_dirty, c.dirty) << c.name;
            EXPECT_EQ(f[0].instruction_stale, c.stale) << c.name;
        }
    }
}

TEST(BoardCoherency, RelocatedCodeWithoutCacheOpsFaultsAtEachCopy) {
    board::machine m(relocate_config(0));
    ASSERT_EQ(m.run().kind, ending_kind::kernel_entry);
    std::vector<uint32_t> lines;
    for (const auto& f : m.coherency_faults()) lines.push_back(f.line);
    ASSERT_FALSE(lines.empty());
    // Faults come in the order of the fetches: first the start of the copied stage 2, last the
    // copied kernel.
    EXPECT_EQ(lines.front(), stage2_addr);
    EXPECT_EQ(lines.back(), load_addr);  // the kernel's first line, checked before the stop
    EXPECT_TRUE(m.cache_ops().empty());
    EXPECT_TRUE(m.syncs().empty());
}

// ---- memory-access recording ----------------------------------------------

TEST(BoardMemory, StoresAndLoadsAreRecordedByAddress) {
    board::machine m(relocate_config(with_cache_ops));
    ASSERT_EQ(m.run().kind, ending_kind::kernel_entry);
    const address_range stage2{stage2_addr, stage2_addr + stage2_size};
    const address_range kernel{load_addr, load_addr + kernel_size};
    // The program writes only the two copies, so nothing remains outside them.
    EXPECT_EQ(m.stores_outside({stage2, kernel}), std::vector<uint32_t>{});
    // The same memory named through KSEG1.
    EXPECT_EQ(m.stores_outside({{0xa1800000, 0xa1800000 + stage2_size}, kernel}), std::vector<uint32_t>{});
    // The second argument limits how many addresses are listed. They are byte addresses, so one
    // stored word takes up several entries.
    EXPECT_EQ(m.stores_outside({stage2}, 3), (std::vector<uint32_t>{load_addr, load_addr + 1, load_addr + 2}));
    EXPECT_EQ(m.stores_outside({kernel}, 1), std::vector<uint32_t>{stage2_addr});

    const uint32_t flags = load_addr + relocate_size;
    // Four byte addresses, one word: only the flags are read, and the marker behind them is not.
    EXPECT_EQ(m.loads_in({flags, flags + 8}), (std::vector<uint32_t>{flags, flags + 1, flags + 2, flags + 3}));
    EXPECT_EQ(m.loads_in({flags + 4, flags + 0x1000}), std::vector<uint32_t>{});
}

TEST(BoardMemory, RecordingNeedsCheckingMode) {
    board::machine m(config_for(words({halt_word, nop})));
    m.run();
    // Checking is off in this config, so there are no records to query. An exception keeps that
    // from looking like an empty result.
    EXPECT_THROW(m.stores_outside({}), std::logic_error);
    EXPECT_THROW(m.loads_in({0x80000000, 0x80001000}), std::logic_error);
    // A low address outside KSEG0 and KSEG1 cannot be read this way.
    EXPECT_THROW(m.read(0x00001000, 4), std::out_of_range);
    // No range of this name was configured; that is reported rather than counted as 0.
    EXPECT_THROW(m.instructions_in("nothing"), std::out_of_range);
}

// ---- the first-stage boot loader -------------------------------------------

TEST(BoardElf, RefusesWhatTheBootLoaderCannotLoad) {
    struct Case {
        const char* name;
        // Damages a valid file in place, in most cases by a single field, so that the refusal can
        // be pinned on it.
        std::function<void(std::vector<uint8_t>&)> spoil;
        const char* message;
    };
    // Several rows sit right on a limit. The segment is 8 bytes long, so load_addr + 8 is the
    // first entry address outside it, and a start at 0x9ffffffc ends at 0xa0000004, past KSEG0.
    // The second PT_LOAD is a copy of bytes 52 to 83 placed at 84, still ahead of the segment.
    const Case cases[] = {
        {"truncated header", [](auto& f) { f.resize(40); }, "too short"},
        {"bad magic", [](auto& f) { f[1] = 'X'; }, "magic"},
        {"64-bit", [](auto& f) { f[4] = 2; }, "32-bit"},
        {"little-endian", [](auto& f) { f[5] = 1; }, "big-endian"},
        {"relocatable", [](auto& f) { put16(f, 16, 1); }, "ET_EXEC"},
        {"not MIPS", [](auto& f) { put16(f, 18, 3); }, "EM_MIPS"},
        {"no program header", [](auto& f) { put16(f, 44, 0); }, "no program header"},
        {"program headers past the end", [](auto& f) { put32(f, 28, uint32_t(f.size()) - 16); }, "past the end"},
        {"no PT_LOAD", [](auto& f) { put32(f, 52, 4); }, "no PT_LOAD"},
        {"two PT_LOADs", [](auto& f) { put16(f, 44, 2); std::copy(&f[52], &f[84], &f[84]); }, "more than one"},
        {"segment past the end", [](auto& f) { put32(f, 68, 0x10000); }, "past the end"},
        {"empty segment", [](auto& f) { put32(f, 68, 0); }, "empty"},
        {"entry outside", [](auto& f) { put32(f, 24, load_addr + 8); }, "entry point"},
        {"entry not word-aligned", [](auto& f) { put32(f, 24, load_addr + 2); }, "0x80060002 is not word-aligned"},
        {"an x86-64 program",
         [](auto& f) {
             // Type and machine are written low byte first, since f[5] = 1 declares the file
             // little-endian.
             f[4] = 2, f[5] = 1, f[16] = 3, f[17] = 0, f[18] = 62, f[19] = 0;  // ELF64, LSB, ET_DYN, EM_X86_64
         },
         "it is a 64-bit little-endian x86-64 ELF file, a shared library"},
        {"a MIPS Linux program",
         [](auto& f) { put32(f, 24, 0x00400000), put32(f, 60, 0x00400000), put32(f, 64, 0x00400000); },
         "(8 bytes at 0x00400000) is not inside KSEG0"},
        {"segment in KSEG1", [](auto& f) { put32(f, 24, 0xa0060000), put32(f, 60, 0xa0060000); }, "not inside KSEG0"},
        {"segment running out of KSEG0", [](auto& f) { put32(f, 24, 0x9ffffffc), put32(f, 60, 0x9ffffffc); },
         "not inside KSEG0"},
        {"segment not word-aligned", [](auto& f) { put32(f, 24, load_addr + 2), put32(f, 60, load_addr + 2); },
         "address 0x80060002 is not word-aligned"},
    };
    for (const Case& c : cases) {
        auto f = make_elf(words({halt_word, nop}));
        // Shows that the file is accepted before the damage, so the refusal below is due to spoil.
        EXPECT_NO_THROW(board::parse_elf(f));
        c.spoil(f);
        // A try block instead of EXPECT_THROW, because the wording of the message is part of what
        // is tested.
        try {
            board::parse_elf(f);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const board::image_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(BoardElf, RefusesPlacementsTheBoardCannotRun) {
    struct Case { const char* name; uint32_t run; uint32_t ram; };
    // 0x80fffffc is the last word of 16 MiB, so the start is in RAM but the 8-byte segment ends 4
    // bytes beyond it.
    const Case cases[] = {
        {"mapped address", 0x00060000, 64u << 20},
        {"unaligned", load_addr + 2, 64u << 20},
        {"past the end of RAM", 0x80fffffc, 16u << 20},
        {"RAM too large", load_addr, 512u << 20},
    };
    for (const Case& c : cases) {
        auto cfg = config_for(words({halt_word, nop}));
        cfg.run_address = c.run;
        cfg.ram_bytes = c.ram;
        // The constructor itself has to refuse; run() is not reached.
        EXPECT_THROW(board::machine m(std::move(cfg)), board::placement_error) << c.name;
    }
}

// A board the emulator cannot set up still gives an ending, never an abort.
TEST(BoardSetup, AUartBaseTheBoardCannotMapEndsTheRunWithTheReason) {
    for (uint32_t base : {0xb8020004u /* unaligned */, 0xa0100000u /* inside RAM */, 0xbfc00000u /* boot ROM */}) {
        SCOPED_TRACE(testing::Message() << std::hex << "UART base " << base);
        auto cfg = config_for(program("uart"));
        cfg.uart_base = base;
        // Construction succeeds even with a bad UART base; the failure comes out as the ending of
        // run().
        board::machine m(std::move(cfg));
        const auto& e = m.run();
        EXPECT_EQ(e.kind, ending_kind::error);
        char text[32];
        std::snprintf(text, sizeof text, "UART base 0x%08x", base);
        EXPECT_NE(e.message.find(text), std::string::npos) << e.message;
        // A zero count together with an empty transcript is what lets board-run say that the image
        // never ran.
        EXPECT_EQ(m.instructions(), 0u);
    }
}

// ---- progress ---------------------------------------------------------------

TEST(BoardProgress, ReportsEachIntervalWithTheCountSoFar) {
    // 1: nop; b 2f; nop; 2: b 1b; nop
    auto cfg = config_for(words({nop, 0x10000001, nop, 0x1000fffc, nop}));
    // A pass takes 5 instructions, so 2,000 passes use up the budget exactly and the tenth mark,
    // at 10,000, is still reported.
    cfg.budget = 10'000;
    cfg.progress_interval = 1'000;
    std::vector<uint64_t> counts;
    std::vector<uint32_t> pcs;
    cfg.on_progress = [&](uint64_t n, uint32_t pc) {
        counts.push_back(n);
        pcs.push_back(pc);
    };
    board::machine m(std::move(cfg));
    ASSERT_EQ(m.run().kind, ending_kind::budget);
    ASSERT_EQ(counts.size(), 10u);
    for (size_t i = 0; i < counts.size(); ++i) {
        // Reports come at block boundaries, and the longest block has three instructions, so each
        // count is 0 to 2 past its mark. The marks are fixed multiples of the interval, so this
        // lateness does not add up.
        EXPECT_GE(counts[i], 1'000 * (i + 1));
        EXPECT_LT(counts[i], 1'000 * (i + 1) + 3);  // within one block of the mark
        // The loop's two blocks start at offsets 0 and 12, the only places where a report can
        // fall.
        EXPECT_TRUE(pcs[i] == load_addr || pcs[i] == load_addr + 12) << std::hex << pcs[i];
    }
}

TEST(BoardElf, EntryFollowsTheSegmentToTheRunAddress) {
    auto f = make_elf(words({nop, nop, halt_word, nop}));
    put32(f, 24, load_addr + 8);  // e_entry two words into the segment
    board::config cfg;
    cfg.image = f;
    cfg.run_address = 0x80300000;
    board::machine m(std::move(cfg));
    // The entry keeps its distance from the segment start: 8 bytes into the linked segment is 8
    // bytes into the moved one.
    EXPECT_EQ(m.entry_pc(), 0x80300008u);
    // The halt word is at that very offset, so the run ends where it began. Starting at the
    // segment's first word would have run the two nops and counted them.
    EXPECT_EQ(m.run().pc, 0x80300008u);
    EXPECT_EQ(m.instructions(), 0u);  // the halt block itself is not counted
}

}  // namespace
