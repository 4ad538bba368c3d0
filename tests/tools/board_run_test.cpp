// board-run as a user runs it: what it refuses before the board runs, and
// how it reports a boot that ran.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "refusals.h"

namespace {

using namespace tool_test;

const std::string tool = BOARD_RUN_TOOL;
// Equals physical address 0x00060000 seen through KSEG0. It is the default for both the segment
// and the entry point of the made-up ELF files, and the expected texts below spell it out as
// 0x80060000, so changing it means changing them too.
constexpr uint32_t load_addr = 0x80060000;
// The branch offset counts words from the delay slot: 0xffff is -1, which leads back to the branch
// itself. The word after it still runs as the delay slot, so a 0 (nop) follows wherever this is
// used.
constexpr uint32_t halt_word = 0x1000ffff;  // b .
constexpr uint32_t break_word = 0x0000000d;

// A file that cannot be opened gives an empty string and no error, so a caller that needs the
// contents has to test for that itself.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A good boot image of the bundled kernel, built once by build-image.
class good_image {
public:
    static const good_image& get() {
        // Built on the first call and shared by the tests of this process, so none of them may
        // change the files in it. If the constructor throws, the static stays uninitialised and
        // the next caller tries the build again.
        static const good_image image;
        return image;
    }
    // Tests hand this path to a tool that runs in a different scratch directory, so it is built
    // from the image's own directory and not given as a relative name.
    std::string path() const { return (dir_ / "out" / "boot.elf").string(); }
    std::string bytes() const { return slurp(path()); }
    // Offset of the stream's header in boot.elf.
    size_t stream_offset() const {
        const std::string stream = slurp(dir_ / "out" / "stream.lzma");
        const size_t at = bytes().find(stream);
        // Searching for an empty string succeeds at offset 0, so a missing stream.lzma would pass
        // for a match at the ELF header; the emptiness test rules that out.
        if (stream.empty() || at == std::string::npos) throw std::runtime_error("stream not found in boot.elf");
        return at;
    }

private:
    good_image() {
        // The build runs inside dir_, which is ready by then because members are initialised
        // before the constructor body. Throwing on failure makes a test that needs the image fail
        // with the builder's own stderr, not with a puzzling complaint from board-run.
        const tool_run r = run_tool({TOOLS_BUILD_IMAGE, TOOLS_DEFAULT_KERNEL, (dir_ / "out").string()}, dir_.path());
        if (r.exit_code != 0 || !fs::is_regular_file(path())) throw std::runtime_error("build-image failed: " + r.err);
    }
    scratch_dir dir_;
};

// ---- ELF files made to measure ----------------------------------------------

struct elf_shape {
    // The defaults together make a file that board-run accepts and runs; a test changes just the
    // fields it is about, so the refusal it gets can be put down to them.
    uint8_t elf_class = 1;  // 32-bit
    // Besides filling the header byte, this picks the byte order in which elf_file writes the
    // numbers: 2 gives big-endian, other values little-endian.
    uint8_t data = 2;       // big-endian
    uint16_t type = 2;      // ET_EXEC
    uint16_t machine = 8;   // EM_MIPS
    uint32_t vaddr = load_addr;
    uint32_t entry = load_addr;
    uint32_t p_type = 1;  // PT_LOAD
    // Two words, the branch and its delay slot. This is where the "8 bytes at" in the expected
    // segment messages comes from.
    std::vector<uint32_t> code = {halt_word, 0};
};

// The headers, then the segment at file offset 0x100, in its own byte order.
std::string elf_file(const elf_shape& s) {
    // Zero-filled, so header fields not set below, such as those for section headers, read as 0.
    // The two headers end at byte 52 + 32 = 84, well short of the code at 0x100.
    std::string f(0x100 + 4 * s.code.size(), '\0');
    // Writes the low size bytes of v at offset at. For machine 8 in two bytes, big-endian uses
    // shifts 8 and 0 and gives 00 08; little-endian uses shifts 0 and 8 and gives 08 00.
    auto put = [&](size_t at, uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = s.data == 2 ? 8 * (size - 1 - i) : 8 * i;
            f[at + i] = char(v >> shift);
        }
    };
    // These bytes are the same in either byte order. The rest keeps the 32-bit layout even when
    // elf_class is 2, which is enough for the x86-64 row: type and machine stand at offsets 16 and
    // 18 in both classes.
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = char(s.elf_class), f[5] = char(s.data), f[6] = 1;
    put(16, s.type, 2);
    put(18, s.machine, 2);
    put(20, 1, 4);
    put(24, s.entry, 4);
    // The program header table starts right behind the 52-byte ELF header, so the offsets from 52
    // on belong to its single 32-byte entry.
    put(28, 52, 4);
    put(40, 52, 2);
    put(42, 32, 2);
    put(44, 1, 2);
    put(52, s.p_type, 4);
    put(56, 0x100, 4);
    // The same address serves as virtual and physical address of the segment, so a test that moves
    // vaddr moves both. The entry point is separate and has to be moved along with it.
    put(60, s.vaddr, 4);
    put(64, s.vaddr, 4);
    // File size and memory size are equal, so the segment has no zero-filled tail and its length
    // in memory is just the code: 8 bytes by default.
    put(68, uint32_t(4 * s.code.size()), 4);
    put(72, uint32_t(4 * s.code.size()), 4);
    // Flags 5 are read (4) plus execute (1).
    put(76, 5, 4);
    put(80, 0x1000, 4);
    for (size_t i = 0; i < s.code.size(); ++i) put(0x100 + 4 * i, s.code[i], 4);
    return f;
}

std::function<void(const fs::path&)> file(const std::string& name, const std::string& contents) {
    // Captures copies of the name and contents, because the callback runs later, once the row's
    // directory exists, when the arguments of the call are long gone.
    return [=](const fs::path& dir) { write_text(dir / name, contents); };
}

std::function<void(const fs::path&)> elf(const std::string& name, const elf_shape& shape) {
    // The bytes are made here, when the row is written down, so a later change to the shape does
    // not reach the file.
    return file(name, elf_file(shape));
}

// ---- refusals -----------------------------------------------------------------

TEST(BoardRunRefuses, BadOptions) {
    const std::string image = good_image::get().path();
    // Each row holds a label, the command, the exit status, a text expected in the complaint and,
    // where needed, a setup callback. Several values would look valid if cut to fewer bits:
    // 0x180060000 would become 0x80060000, 4097 MiB would wrap to 1 MiB in 32 bits, and
    // 18446744073709551617 is 2^64 + 1, which would become 1. The address 020000000000 would be
    // 0x80000000 if read as octal. The RAM rows use the first address past the end: 0x80000000 +
    // 64 MiB is 0x84000000.
    const refusal rows[] = {
        {"no image", {tool}, 4, "image is required"},
        {"two images", {tool, image, image}, 4, "not expected"},
        {"unknown option", {tool, "--frob", image}, 4, "--frob"},
        {"run address over 32 bits", {tool, "--run-address", "0x180060000", image}, 4,
         "0x180060000 is out of range: give 0x80000000 to 0xbfffffff"},
        {"run address in user space", {tool, "--run-address", "0x00060000", image}, 4, "out of range"},
        {"run address in KSEG2", {tool, "--run-address", "0xc0060000", image}, 4, "out of range"},
        {"run address not word-aligned", {tool, "--run-address", "0x80060002", image}, 4,
         "0x80060002 is not word-aligned"},
        {"run address past the RAM", {tool, "--run-address", "0x84000000", image}, 4,
         "past the end of the board's 64 MiB of RAM"},
        {"run address past a smaller RAM", {tool, "--ram", "8", "--run-address", "0xa0800000", image}, 4,
         "past the end of the board's 8 MiB of RAM (0xa0000000 to 0xa07fffff)"},
        {"run address in octal", {tool, "--run-address", "020000000000", image}, 4, "is not a number"},
        {"run address missing", {tool, image, "--run-address"}, 4, "--run-address"},
        {"argument over 32 bits", {tool, "--args", "0,0x100000000,0,0", image}, 4, "0x100000000 is out of range"},
        {"negative argument", {tool, "--args", "-1,0,0,0", image}, 4, "is not a number"},
        {"three arguments", {tool, "--args", "1,2,3", image}, 4, "--args"},
        {"five arguments", {tool, "--args", "1,2,3,4,5", image}, 4, "--args"},
        {"no RAM", {tool, "--ram", "0", image}, 4, "0 is out of range: give 1 to 256"},
        {"RAM over the board's", {tool, "--ram", "257", image}, 4, "out of range: give 1 to 256"},
        {"RAM that wraps to 1 MiB", {tool, "--ram", "4097", image}, 4, "out of range"},
        {"RAM over 64 bits", {tool, "--ram", "18446744073709551617", image}, 4, "is not a number"},
        {"budget of nothing", {tool, "--budget", "0", image}, 4, "0 is out of range: give 1 to 1000000000000"},
        {"budget of -1", {tool, "--budget", "-1", image}, 4, "is not a number"},
        {"budget beyond the limit", {tool, "--budget", "1000000000001", image}, 4, "out of range"},
        {"budget in words", {tool, "--budget=lots", image}, 4, "'lots' is not a number"},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(BoardRunRefuses, PathsThatAreNoImageFile) {
    // Sparse files larger than the RAM, kept apart from the rows' directories,
    // whose before-and-after snapshots read every byte.
    scratch_dir sparse;
    const std::string big = (sparse / "big.elf").string(), bigger = (sparse / "bigger.elf").string(),
                      huge = (sparse / "huge.elf").string();
    // One page more than the default 64 MiB: 67,108,864 + 4,096 = 67,112,960, the figure the row
    // expects.
    write_zeros(big, (64u << 20) + 4096);
    // 9 MiB fits the default RAM, so only the row's --ram 8 makes this file too large.
    write_zeros(bigger, 9u << 20);
    // The ull suffix is needed because 5 << 30 does not fit in 32 bits. The size itself tests the
    // same limit in the tool: 5 GiB has to be reported in full, not modulo 4 GiB.
    write_zeros(huge, 5ull << 30);
    // Several of these would hang a tool that simply opened and read its argument: /dev/zero has
    // no end, and opening a FIFO for reading normally waits for a writer. They must be turned down
    // by file type. The link row shows that links are followed before the type is judged.
    const refusal rows[] = {
        {"missing file", {tool, "nothing.elf"}, 4, "cannot open nothing.elf: No such file or directory"},
        {"missing directory", {tool, "no/such/boot.elf"}, 4, "cannot open no/such/boot.elf"},
        {"this directory", {tool, "."}, 4, ". is a directory"},
        {"the temporary directory", {tool, "/tmp"}, 4, "/tmp is a directory"},
        {"a link to a directory", {tool, "linked"}, 4, "linked is a directory",
         [](const fs::path& d) { fs::create_directory_symlink(".", d / "linked"); }},
        {"an endless device", {tool, "/dev/zero"}, 4, "/dev/zero is not a regular file"},
        {"a terminal-like device", {tool, "/dev/null"}, 4, "/dev/null is not a regular file"},
        {"a FIFO nobody writes", {tool, "fifo"}, 4, "fifo is not a regular file",
         [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); }},
        {"an empty file", {tool, "empty.elf"}, 4, "empty.elf is empty", file("empty.elf", "")},
        {"a file larger than the RAM", {tool, big}, 4, "big.elf is 67,112,960 bytes, more than the board's 64 MiB of RAM"},
        {"a file larger than a given RAM", {tool, "--ram", "8", bigger}, 4,
         "more than the board's 8 MiB of RAM, so it cannot be a boot image for it; give a larger --ram"},
        {"a file larger than any RAM", {tool, "--ram", "256", huge}, 4, "huge.elf is 5,368,709,120 bytes"},
    };
    for (const auto& row : rows) expect_refusal(row);
    // The big files lie outside the directories that the rows compare, so their sizes are checked
    // here to show that the refused runs neither cut nor extended them.
    EXPECT_EQ(fs::file_size(huge), 5ull << 30);
    EXPECT_EQ(fs::file_size(big), (64u << 20) + 4096);
}

TEST(BoardRunRefuses, FilesThatAreNoBootImage) {
    elf_shape x86_64;
    // 64-bit, little-endian, ET_DYN and machine 62 (x86-64), as a position-independent program on
    // a PC has them.
    x86_64.elf_class = 2, x86_64.data = 1, x86_64.type = 3, x86_64.machine = 62;
    elf_shape little;
    // elf_file then writes all its numbers little-endian too, so this is a consistent MIPS file of
    // the other byte order and not a big-endian one with a wrong flag.
    little.data = 1;
    elf_shape object;
    object.type = 1;
    elf_shape shared;
    shared.type = 3;
    elf_shape arm;
    arm.machine = 40;
    elf_shape linux_program;
    linux_program.vaddr = linux_program.entry = 0x00400000;
    elf_shape kseg1;
    // KSEG1 is the uncached view of the same physical memory. The run address may lie there, as a
    // boot below shows, but a segment may not.
    kseg1.vaddr = kseg1.entry = 0xa0060000;
    elf_shape past_ram;
    past_ram.vaddr = past_ram.entry = 0x84000000;
    elf_shape across_ram_end;
    // The 8-byte segment ends at 0x83fffffc + 8 = 0x84000004, so its first word is the last in RAM
    // and its second lies 4 bytes too far.
    across_ram_end.vaddr = across_ram_end.entry = 0x83fffffc;
    elf_shape entry_outside;
    // The segment covers load_addr to load_addr + 7, so this is the first address behind it: an
    // off-by-one in the range check would let it through.
    entry_outside.entry = load_addr + 8;
    elf_shape no_load;
    // Type 4 is PT_NOTE. As the file has a single program header, nothing loadable is left.
    no_load.p_type = 4;
    const std::string good = good_image::get().bytes();

    // The two text files reach different checks: 12 bytes are fewer than the 52 of an ELF header,
    // while 4096 are enough to get as far as the magic. The good image is likewise cut at 40
    // bytes, inside the header, and at half its length, where the header is whole but the segment
    // is not. With --ram 1 the segment at 0x80100000 begins exactly where the RAM ends.
    const refusal rows[] = {
        {"a text file", {tool, "notes.txt"}, 4, "too short for an ELF header", file("notes.txt", "kernel here\n")},
        {"a long text file", {tool, "notes.txt"}, 4, "no ELF magic", file("notes.txt", std::string(4096, 'k'))},
        {"an ELF file cut in its header", {tool, "cut.elf"}, 4, "too short", file("cut.elf", good.substr(0, 40))},
        {"an ELF file cut in its segment", {tool, "cut.elf"}, 4, "runs past the end of the file",
         file("cut.elf", good.substr(0, good.size() / 2))},
        {"an x86-64 program", {tool, "prog"}, 4, "it is a 64-bit little-endian x86-64 ELF file", elf("prog", x86_64)},
        {"a host program", {tool, "/bin/sh"}, 4, "not a 32-bit ELF file"},
        {"a little-endian MIPS file", {tool, "el.elf"}, 4, "not big-endian", elf("el.elf", little)},
        {"an ARM file", {tool, "arm.elf"}, 4, "32-bit big-endian ARM ELF file", elf("arm.elf", arm)},
        {"a MIPS object file", {tool, "loader.o"}, 4, "an object file (ET_REL)", elf("loader.o", object)},
        {"a MIPS shared library", {tool, "libc.so"}, 4, "position-independent program (ET_DYN)",
         elf("libc.so", shared)},
        {"a MIPS Linux program", {tool, "prog"}, 4,
         "segment (8 bytes at 0x00400000) is not inside KSEG0 (0x80000000 to 0x9fffffff): a user-space program",
         elf("prog", linux_program)},
        {"a segment in KSEG1", {tool, "k1.elf"}, 4, "not inside KSEG0", elf("k1.elf", kseg1)},
        {"a segment past the RAM", {tool, "far.elf"}, 4, "does not fit in RAM", elf("far.elf", past_ram)},
        {"a segment across the end of RAM", {tool, "edge.elf"}, 4,
         "segment (8 bytes at 0x83fffffc) does not fit in RAM: it ends 4 bytes past the end of the 64 MiB of RAM; "
         "give another --run-address, or a larger --ram",
         elf("edge.elf", across_ram_end)},
        {"a segment past a given RAM", {tool, "--ram", "1", "boot.elf"}, 4, "past the end of the 1 MiB of RAM",
         elf("boot.elf", [] { elf_shape s; s.vaddr = s.entry = 0x80100000; return s; }())},
        {"an entry outside the segment", {tool, "entry.elf"}, 4, "entry point lies outside",
         elf("entry.elf", entry_outside)},
        {"no loadable segment", {tool, "note.elf"}, 4, "no PT_LOAD segment", elf("note.elf", no_load)},
    };
    for (const auto& row : rows) expect_refusal(row);
}

// ---- boots that ran -----------------------------------------------------------

std::string last_line(const std::string& text) {
    // Skips the newlines at the end, so a final "\n" does not count as an empty last line. Text
    // that is empty or all newlines gives "".
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t start = text.rfind('\n', end);
    // For "a\nbc\n" end is 3 and start is 1, so this takes 2 characters from index 2: "bc". With
    // no earlier newline the line starts at index 0.
    return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(BoardRun, SaysInWordsHowTheBootWent) {
    const std::string image = good_image::get().path();
    // A loader that finds a properties byte it cannot use.
    std::string bad_properties = good_image::get().bytes();
    // The properties byte is the first of the stream's header. 225 is the lowest invalid value,
    // since 9 * 5 * 5 combinations give 0 to 224. The ELF file around it stays intact, so
    // board-run accepts it and the loader itself finds the error.
    bad_properties[good_image::get().stream_offset()] = char(225);
    elf_shape trap;  // stops with an exception before any kernel
    // The nop in front puts the break at load_addr + 4, so the expected pc 0x80060004 shows that
    // the address of the failing instruction is reported and not just the entry point.
    trap.code = {0, break_word, halt_word, 0};
    // Stores a break at the kernel's address and jumps there: a "kernel" that
    // stops at once. lui t0, 0x8006; li t1, 0xd; sw t1, 0(t0); jr t0; nop
    elf_shape kernel_trap;
    // Has to lie away from 0x80060000, because the code stores a word there and would otherwise
    // overwrite its own first instruction.
    kernel_trap.vaddr = kernel_trap.entry = 0x80100000;
    // The nop fills the delay slot of jr and runs before the jump takes effect, which makes the 5
    // instructions that the row expects before kernel entry.
    kernel_trap.code = {0x3c088006, 0x2409000d, 0xad090000, 0x01000008, 0};

    struct row {
        const char* what;
        std::vector<std::string> args;
        // Left empty by rows that need no files; the loop tests it first, as calling an empty
        // std::function throws.
        std::function<void(const fs::path&)> setup;
        int exit_code;
        std::vector<std::string> words;  // parts of the last line of stderr, in order
        std::string summary_part;        // somewhere in stderr
    };
    // Exit status 0 means the kernel was entered and then halted or was stopped as asked, 1 that
    // the loader halted, 2 that the budget ran out, and 3 that the emulation hit an error, before
    // or after kernel entry. Running from KSEG1 at 0xa0060000 still has the kernel entered at its
    // KSEG0 address. In the 8 MiB row the address 0x81800000 is 24 MiB into RAM. Counts and pcs
    // that depend on the loader build are left out of the expected parts.
    const row rows[] = {
        {"a good boot", {image}, {}, 0,
         {"kernel entered at 0x80060000 after ", " instructions; it then halted (spin at 0x"},
         "--- board-run: halt at pc 0x"},
        {"a boot stopped at the kernel", {"--stop-at-kernel", "--quiet", "--args", "1,0x2,3,0xffffffff", image}, {},
         0, {"kernel entered at 0x80060000 after ", " instructions; stopped there as asked (--stop-at-kernel)"},
         "a0..a3 00000001 00000002 00000003 ffffffff"},
        {"a boot through KSEG1", {"--run-address", "0xa0060000", "--stop-at-kernel", "--quiet", image}, {}, 0,
         {"kernel entered at 0x80060000 after "}, "kernel entry after "},
        {"a small budget", {"--budget", "1000", "--quiet", image}, {}, 2,
         {"budget of 1,000 instructions used up at pc 0x", " before the kernel was entered"}, "kernel not entered"},
        {"a loader that halts", {"bad.elf"}, file("bad.elf", bad_properties), 1,
         {"the loader halted (spin at 0x",
          ") before entering the kernel: Incorrect LZMA stream properties! / System halted!"},
         "--- board-run: halt at pc"},
        {"too little RAM for the loader's copy", {"--ram", "8", "--quiet", image}, {}, 3,
         {"the loader stopped at pc 0x",
          " on an access to unmapped address 0x81800000, past the end of the 8 MiB of RAM (",
          ") before entering the kernel"},
         "emulation error"},
        {"a loader that traps", {"trap.elf"}, elf("trap.elf", trap), 3,
         {"the loader stopped at pc 0x80060004 with exception 18 (break) before entering the kernel"},
         "emulation error"},
        {"a kernel that traps", {"kernel.elf"}, elf("kernel.elf", kernel_trap), 3,
         {"kernel entered at 0x80060000 after 5 instructions; it then stopped at pc 0x80060000 with "
          "exception 18 (break): this kernel needs real hardware"},
         "kernel entry after 5 instructions"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir;
        if (r.setup) r.setup(dir.path());
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const tool_run run = run_tool(argv, dir.path());
        EXPECT_EQ(run.exit_code, r.exit_code) << run.err;
        const std::string line = last_line(run.err);
        EXPECT_TRUE(line.starts_with("board-run: ")) << run.err;
        size_t at = 0;
        for (const auto& part : r.words) {
            // Each search starts where the previous part was found, so the parts must appear in
            // the order given, while the varying numbers between them are skipped.
            at = line.find(part, at);
            // A failed ASSERT leaves the whole test function, so the rows after this one do not
            // run; the EXPECT checks above let them go on.
            ASSERT_NE(at, std::string::npos) << "'" << part << "' not in the last line:\n" << run.err;
        }
        EXPECT_NE(run.err.find(r.summary_part), std::string::npos) << run.err;
        // The progress line starts with a carriage return, so a single one in the captured stderr
        // would mean that progress was written to something that is not a terminal.
        EXPECT_EQ(run.err.find('\r'), std::string::npos) << "progress shown off a terminal";
    }
}

TEST(BoardRun, EchoesTheConsoleUnlessQuiet) {
    scratch_dir dir;
    const tool_run loud = run_tool({tool, good_image::get().path()}, dir.path());
    // This text is printed by the loader on the emulated console, which board-run passes on to
    // stdout; its own report goes to stderr.
    EXPECT_NE(loud.out.find("Starting kernel at 80060000..."), std::string::npos) << loud.out;
    const tool_run quiet = run_tool({tool, "--quiet", good_image::get().path()}, dir.path());
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.exit_code, 0);
}

TEST(BoardRun, HelpPrintsUsageAndDoesNothingElse) {
    for (const char* flag : {"--help", "-h"}) {
        scratch_dir dir;
        // The named image does not exist, so status 0 and an empty stderr show that help is
        // handled before the file is looked at.
        const tool_run r = run_tool({tool, flag, "nothing.elf"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << flag;
        EXPECT_NE(r.out.find("Usage: board-run"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--run-address"), std::string::npos);
        EXPECT_NE(r.out.find("Exit status:"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// On a terminal a boot of more than a second shows a line that rewrites
// itself; `script` gives the run a terminal.
TEST(BoardRun, ShowsProgressOnATerminal) {
    scratch_dir dir;
    elf_shape loop;  // 1000 nops, then b back to the start
    // assign replaces the default halt. The 1002 words are 1000 nops, the branch at index 1000 and
    // a nop for its delay slot at index 1001.
    loop.code.assign(1002, 0);
    // 0xfc17 is -1001 as a signed 16-bit number, counted from the delay slot at index 1001, so the
    // target is index 0.
    loop.code[1000] = 0x1000fc17;  // b .-4000 (back to the first nop)
    write_text(dir / "loop.elf", elf_file(loop));
    // The budget must keep the emulator busy for more than a second, or no progress line appears;
    // a much faster emulator would need a larger one. The redirection is part of the command, so
    // it is done by the shell that script starts.
    const std::string command = tool + " --quiet --budget 8000000000 loop.elf 2>&1";
    // With -e script returns the exit status of the command, which the check for 2 relies on; -q
    // drops its own messages and /dev/null takes the typescript. The terminal output arrives in
    // r.out, so that is what the checks search.
    const tool_run r = run_tool({"script", "-qec", command, "/dev/null"}, dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.out;
    // Carriage return, then the escape sequence that erases to the end of the line, so that a
    // shorter text leaves no remains of a longer one.
    EXPECT_NE(r.out.find("\r\033[Kboard-run: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" instructions, 1 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("board-run: budget of 8,000,000,000 instructions used up"), std::string::npos) << r.out;
}

}  // namespace
