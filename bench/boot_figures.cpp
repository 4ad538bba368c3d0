// boot-figures: boots a payload (a kernel file, or the synthetic payload) on
// the emulated board with the loader and with the LZMA SDK peer on the same
// stream, and prints the instruction counts, the split of the decoder's
// instructions by kind of work, the code sizes and the image's layout figures.
// Given a kernel, it measures the synthetic payload too and prints both.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_cli.h"
#include "bench/item_kinds.h"
#include "bench/payload.h"
#include "board/board.h"
#include "cli/cli.h"
#include "image/file_io.h"
#include "image/layout.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

// Word indexes into the peer's peer_result array. measure multiplies them by 4, so the written
// count is read at peer_result + 8.
constexpr uint32_t peer_result_code = 0, peer_result_written = 2, peer_result_taken = 3;
constexpr uint32_t reference_code_and_rodata = 5644;  // the shipped loader's figure
constexpr uint32_t sdk_ok = 0;

struct symbol {
    uint32_t address = 0;
    uint32_t size = 0;  // 0 when the symbol table gives none
    char type = '?';
};

using symbol_table = std::map<std::string, symbol>;

void run(const std::string& command) {
    // Any non-zero status counts as failure, including the -1 that std::system returns when no
    // child process could be made.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Single quotes make the shell take a path with spaces as one word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bytes read_file(const fs::path& path) { return image::read_file(path.string()); }

void write_file(const fs::path& path, const bytes& data) { image::write_file_atomically(path.string(), data); }

// nm -S lines: "address [size] type name"; addresses come sign-extended to 64 bits.
symbol_table read_symbols(const fs::path& elf) {
    // The listing lands beside the ELF file, as in loader.elf.symbols, so that directory must be
    // writable.
    const fs::path listing = elf.parent_path() / (elf.filename().string() + ".symbols");
    run(std::string(MIPS_NM) + " -S " + quoted(elf) + " > " + quoted(listing));
    symbol_table table;
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        symbol s;
        // Four fields carry a size and three do not. Other lines, such as an undefined symbol with
        // only a type and a name, are skipped.
        if (f.size() == 4) {
            s.size = uint32_t(std::stoull(f[1], nullptr, 16));
        } else if (f.size() != 3) {
            continue;
        }
        // The cast keeps the low 32 bits, so ffffffff80001000 becomes 0x80001000.
        s.address = uint32_t(std::stoull(f[0], nullptr, 16));
        s.type = f[f.size() - 2][0];
        // A name that occurs twice keeps the entry of its last line.
        table[f.back()] = s;
    }
    return table;
}

// The reference points into the table, so the table must outlive it.
const symbol& need(const symbol_table& t, const std::string& name) {
    auto it = t.find(name);
    if (it == t.end()) throw std::runtime_error("no symbol " + name);
    return it->second;
}

// A function's range: its own size, or up to the next code symbol after it
// (the assembly entry may carry no size).
board::address_range code_range(const symbol_table& t, const std::string& name) {
    const symbol& s = need(t, name);
    if (s.size) return {s.address, s.address + s.size};
    // Stays UINT32_MAX when no code symbol follows, which leaves the range open to the end of the
    // address space.
    uint32_t end = UINT32_MAX;
    for (const auto& [other, o] : t)
        if ((o.type == 'T' || o.type == 't') && o.address > s.address && o.address < end) end = o.address;
    return {s.address, end};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Functions whose counts are added into one printed row. measure takes the decoding group of
// boot_groups by its index, 2, so inserting or reordering entries there must go with a change of
// that index.
struct group {
    const char* label;
    std::vector<std::string> functions;
};

// Groups of the loader's boot; every sized function of its code belongs to one.
const std::vector<group> boot_groups = {
    {"start-up (copy + cache loop)", {"startup"}},
    {"header", {"stream_next_byte", "read_stream_header"}},
    {"decoding", {"lzma_decode", "lzma_init_probabilities", "unpack_kernel"}},
    {"kernel cache loop (boot_kernel)", {"boot_kernel"}},
    {"console", {"serial_send_byte", "console_write", "format_number", "lp_Print", "system_halt",
                 "_ZN12_GLOBAL__N_110fatal_stopEv"}},
};

void print_line(const char* label, const std::string& value) { std::printf("  %-44s %s\n", label, value.c_str()); }

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// Compares only as many bytes as expected holds, from the kernel load address on; memory after
// them is not looked at.
bool same_bytes(const board::machine& m, const bytes& expected) {
    return m.read(KERNEL_LOAD_ADDR, expected.size()) == expected;
}

// ---- Split of the decoder's instructions by item kind and kind of work ----
//
// Method: the board reports every executed block, so each instruction address
// of lzma_decode gets an exact execution count. The decoder's object built
// with line tables (same code, checked) tells for each address which inlined
// routine it belongs to, which gives its kind of work. A plain reference
// decoder on the host gives the kind of every item in order; a second board
// run starts a new item at the multiply of its is-match bit (every copy of
// it), and adds each instruction to the item that is running.

enum work { decisions, literal_bits, length, slot, distance, copy, normalisation, work_count };
// Indexed by the work values, so the names must stay in the order of the enum.
const char* const work_names[work_count] = {"decisions", "literal bits", "length", "slot", "distance", "copy",
                                            "normalise"};

// Result of splitting one payload's decoder instructions. The tables are meaningful only when done
// is true; otherwise print_split shows why_not in their place.
struct split {
    bool done = false;
    std::string why_not;  // when not done
    // How many items of each kind the stream holds, as told by the reference decoder on the host.
    uint64_t items[bench::item_kind_count] = {};
    // Executed instructions, first by the kind of the running item, then by kind of work. total is
    // the sum of all these cells.
    uint64_t counts[bench::item_kind_count][work_count] = {};
    uint64_t total = 0;
};

// Returns the command's standard output as raw bytes. Appending by length keeps zero bytes, which
// matters because the decoder's machine code is read this way too.
std::string output_of(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // The exit status is known only after the pipe is drained and closed, so a failing command
    // throws even if it printed something.
    if (pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    return text;
}

// The defaults describe an instruction that no named routine claims: it counts as decisions and
// starts no item.
struct instruction_place {
    work kind = decisions;
    bool item_start = false;  // the multiply of the item's first decision, the is-match bit
};

// For every instruction of lzma_decode, by offset from its start: its kind of
// work. The line table's inline chain gives source lines; the function around
// each line is found in the source itself (addr2line names inlined functions
// unreliably).
std::vector<instruction_place> places_of_instructions(uint32_t decoder_size) {
    const fs::path lines = fs::path(TARGET_BUILD_DIR) / "lzma_decode_lines.o";
    const fs::path plain = fs::path(TARGET_BUILD_DIR) / "lzma_decode.o";
    const std::string text_of = std::string(MIPS_OBJCOPY) + " -O binary -j .text ";
    const std::string code = output_of(text_of + quoted(lines) + " /dev/stdout");
    // The places found in the object with line tables are applied to the loader's decoder by
    // offset alone. That holds only while both objects have identical code, so any differing byte
    // throws.
    if (code != output_of(text_of + quoted(plain) + " /dev/stdout"))
        throw std::runtime_error("the decoder with line tables differs from the loader's; rebuild");
    const symbol_table t = read_symbols(lines);
    const symbol& decoder = need(t, "lzma_decode");
    // Ties the object to the decoder as linked into the loader, whose size the caller passes in.
    if (decoder.size != decoder_size) throw std::runtime_error("the decoder with line tables has another size");
    const fs::path addresses = fs::temp_directory_path() / ("boot-figures-addresses-" + std::to_string(getpid()));
    {
        // The inner scope closes the stream, so every address is on disk before addr2line reads
        // the file.
        std::ofstream out(addresses);
        // One address for each 4-byte instruction; a decoder of 12 bytes gives offsets 0, 4 and 8.
        for (uint32_t off = 0; off < decoder_size; off += 4) out << std::hex << "0x" << decoder.address + off << "\n";
    }
    // With -a the tool prints each address on a line of its own, and with -i the inlined call
    // sites follow the innermost location. The parser below relies on both. With -j the addresses
    // are taken as offsets in .text.
    const std::string listing =
        output_of(std::string(MIPS_ADDR2LINE) + " -a -i -j .text -e " + quoted(lines) + " < " + quoted(addresses));
    fs::remove(addresses);

    // Per source line: the function whose definition it lies in, and the text.
    std::vector<std::string> source, function_at;
    std::string source_path;
    // Matches a definition that begins in the first column with LZMA_INLINE or extern "C", and
    // captures the identifier right before the first parenthesis. A line starting "LZMA_INLINE
    // void normalise(" yields normalise. A definition written another way is not seen, and its
    // lines stay credited to the function above it.
    const std::regex definition(R"(^(LZMA_INLINE|extern "C") [^(]*?\b([A-Za-z_]\w*)\()");
    auto load_source = [&](const std::string& path) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot read the decoder's source " + path);
        std::string current;
        source.assign(1, "");
        function_at.assign(1, "");
        std::smatch m;
        for (std::string l; std::getline(in, l);) {
            // The name holds until the next definition, so a whole body is credited to its
            // function. Lines before the first definition get an empty name.
            if (std::regex_search(l, m, definition)) current = m[2];
            source.push_back(l);
            function_at.push_back(current);
        }
        source_path = path;
    };

    std::vector<instruction_place> places;
    std::istringstream in(listing);
    std::vector<uint32_t> chain;  // source lines, innermost first
    // Turns the chain collected for one instruction into its place. Before the first address the
    // chain is empty and nothing is added, which keeps the index in places equal to the
    // instruction's index.
    auto finish = [&] {
        if (chain.empty()) return;
        auto function = [&](uint32_t l) { return l < function_at.size() ? function_at[l] : std::string(); };
        // True when the function appears at any level of inlining, not only the innermost.
        auto has = [&](const char* f) {
            for (uint32_t l : chain)
                if (function(l) == f) return true;
            return false;
        };
        instruction_place p;
        // The first match wins, so the order of these tests sets the accounting. A chain that
        // holds both normalise and decode_length counts as normalisation, not as length.
        if (has("normalise")) {
            p.kind = normalisation;
        } else if (has("decode_literal") || has("decode_matched_literal")) {
            p.kind = literal_bits;
        } else if (has("decode_length")) {
            p.kind = length;
        } else if (has("decode_distance")) {
            p.kind = distance;
            // Slot and distance work share one function, so the source text tells them apart: a
            // line of decode_distance that mentions dist_slot makes the instruction slot work.
            // Renaming that variable in the decoder would move its instructions to distance.
            for (uint32_t l : chain)
                if (function(l) == "decode_distance" && source[l].find("dist_slot") != std::string::npos) p.kind = slot;
        } else if (has("copy_match")) {
            p.kind = copy;
        }
        // places has one entry for each earlier instruction, so its size gives the current offset.
        // In the object file the symbol's address is an offset into .text, which is what code
        // holds.
        const size_t at = decoder.address + 4 * places.size();
        // Joins four bytes with the most significant first, as the code is big-endian. The casts
        // through uint8_t stop a negative char from spreading its sign over the higher bytes. Past
        // the end of the code the word is 0, which is no multiply.
        const uint32_t word = at + 4 <= code.size() ? uint32_t(uint8_t(code[at])) << 24 | uint32_t(uint8_t(code[at + 1])) << 16 |
                                                          uint32_t(uint8_t(code[at + 2])) << 8 | uint8_t(code[at + 3])
                                                    : 0;
        const bool is_mul = (word >> 26) == 0x1c && (word & 0x3f) == 0x02;  // SPECIAL2 MUL
        // An item starts where four things meet: a multiply, no more specific kind of work,
        // decode_bit as the innermost function, and is_match in the text of the outermost line.
        // The last one separates the is-match bit from the other bits decoded through decode_bit,
        // so it depends on that name in the decoder's source.
        p.item_start = is_mul && p.kind == decisions && function(chain.front()) == "decode_bit" &&
                       source[chain.back()].find("is_match") != std::string::npos;
        places.push_back(p);
        chain.clear();
    };
    for (std::string line; std::getline(in, line);) {
        // An address line opens a new instruction and so closes the one before it. The last
        // instruction has no such line after it, hence the finish call behind the loop.
        if (line.rfind("0x", 0) == 0) {
            finish();
            continue;
        }
        // The last colon separates path and line number, so colons within the path do no harm.
        // strtoul stops at the first non-digit and ignores a trailing discriminator note; a
        // question mark gives 0.
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) continue;
        // The first location decides which source file is read. Later line numbers are looked up
        // in that same text, whatever path they carry.
        if (source_path.empty()) load_source(line.substr(0, colon));
        chain.push_back(uint32_t(std::strtoul(line.c_str() + colon + 1, nullptr, 10)));
        // An unknown line maps to the blank entry 0, so the lookups in source stay in range.
        if (chain.back() >= source.size()) chain.back() = 0;
    }
    finish();
    // One missing or extra entry would shift the kind of every instruction after it, so the count
    // must match exactly.
    if (places.size() != decoder_size / 4) throw std::runtime_error("unexpected line-table listing");
    return places;
}

// ---- One payload on the board ----------------------------------------------

struct measurement {
    // Instructions spent in the decoders alone, not in the whole programs; the printed ratio is
    // the first divided by the second.
    uint64_t ours_decoding = 0, sdk_decoding = 0;
    // Both in bytes: the text of the decoding group's functions, and everything in the image from
    // the link base up to the stream.
    uint32_t decoder_text = 0, code_and_rodata = 0;
    split parts;
};

// Builds the image and the peer from one payload, runs each on its own board, and refuses to print
// figures unless both outputs equal the payload. The split comes from a further boot and may fail
// without losing the rest. full_report adds the per-group table, code sizes and layout.
measurement measure(const bench::payload_file& payload, bool full_report) {
    const auto all_start = std::chrono::steady_clock::now();
    // The process id keeps concurrent runs apart. Payloads of one run are measured in turn and
    // reuse the directory, which is emptied first.
    const fs::path dir = fs::temp_directory_path() / ("boot-figures-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Removes the directory on every way out, thrown exceptions included. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct cleanup {
        fs::path d;
        ~cleanup() {
            std::error_code ignored;
            fs::remove_all(d, ignored);
        }
    } remove_dir{dir};
    measurement result;
    std::printf("\n==== %s\n%s\n", bench::describe(payload).c_str(), payload.note.c_str());
    const bytes& plain = payload.bytes;
    write_file(dir / "payload.bin", plain);

    // The image with the default settings, and the peer on the very same stream.
    auto t = std::chrono::steady_clock::now();
    bench::show_step("building the boot image");
    run(std::string(BUILD_IMAGE_TOOL) + " " + quoted(dir / "payload.bin") + " " + quoted(dir / "image"));
    std::printf("boot image built in %.1f s\n", seconds_since(t));
    // Needs the stream.lzma that the image build just left, so it cannot run before it.
    run(std::string(BUILD_SDK_PEER_TOOL) + " " + quoted(dir / "image" / "stream.lzma") + " " + quoted(dir / "peer"));

    const bytes boot_elf = read_file(dir / "image" / "boot.elf");
    const bytes loader_bin = read_file(dir / "image" / "loader.bin");
    const bytes stream = read_file(dir / "image" / "stream.lzma");
    const symbol_table loader = read_symbols(dir / "image" / "loader.elf");
    const symbol_table peer = read_symbols(dir / "peer" / "sdk_peer.elf");
    const symbol& decoder_symbol = need(loader, "lzma_decode");
    const uint32_t decoder_base = decoder_symbol.address;
    const uint32_t decoder_instructions = decoder_symbol.size / 4;
    // Unsigned subtraction makes one comparison enough for both ends of the range. A pc 4 below
    // the base gives 0xfffffffc, or index 0x3fffffff after division by 4, which the check against
    // decoder_instructions rejects.
    auto decoder_index = [&](uint32_t pc) { return pc - decoder_base; };

    // Our boot, from the board's load address to the kernel entry.
    const uint32_t run_address = KERNEL_LOAD_ADDR;
    // Distance from where the image is linked to where the board loads it. Symbols give link
    // addresses, so code that runs before the copy needs this added.
    const uint32_t relocation = run_address - IMAGE_LINK_BASE;
    board::config cfg;
    cfg.image = boot_elf;
    cfg.run_address = run_address;
    cfg.ram_bytes = 64u << 20;
    cfg.stop_at_kernel = true;
    for (const auto& g : boot_groups) {
        for (const auto& f : g.functions) {
            // A listed function that the loader does not contain gets no counter; count below
            // skips it by the same test.
            if (!loader.count(f)) continue;
            board::address_range r = code_range(loader, f);
            if (f == "startup") r = {r.begin + relocation, r.end + relocation};  // it runs where it was placed
            cfg.count_ranges.push_back({f, r});
        }
    }
    // Sized code symbols that no group names. Each gets a counter of its own and a row in the
    // report, so a function newly added to the loader shows up by name rather than vanishing into
    // the remainder.
    std::vector<std::string> unassigned;
    for (const auto& [name, s] : loader) {
        if ((s.type != 'T' && s.type != 't') || !s.size) continue;
        bool known = false;
        for (const auto& g : boot_groups)
            for (const auto& f : g.functions) known |= f == name;
        if (!known) {
            unassigned.push_back(name);
            cfg.count_ranges.push_back({name, {s.address, s.address + s.size}});
        }
    }
    // Execution count of every instruction of lzma_decode.
    std::vector<uint64_t> executed(decoder_instructions, 0);
    // Copied before the callback is set, so the second boot has the same image, memory and ranges
    // but not this counting callback.
    board::config split_cfg = cfg;
    // A block is a start address and a number of instructions. One of 3 instructions at the
    // decoder's base + 8 raises executed[2], executed[3] and executed[4].
    cfg.on_block = [&](uint32_t address, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = decoder_index(address + 4 * i) / 4;
            if (k < decoder_instructions) ++executed[k];
        }
    };
    t = std::chrono::steady_clock::now();
    bench::show_step("booting it on the board");
    board::machine ours(cfg);
    const board::ending& end = ours.run();
    const double ours_seconds = seconds_since(t);
    if (end.kind != board::ending_kind::kernel_entry || !ours.kernel_entry())
        throw std::runtime_error(std::string("our boot did not reach the kernel: ") + board::ending_name(end.kind) +
                                 " " + end.message);
    const bool ours_good = same_bytes(ours, plain);

    // The peer at its link address; it halts after its one decode.
    board::config peer_cfg;
    peer_cfg.image = read_file(dir / "peer" / "sdk_peer.elf");
    peer_cfg.ram_bytes = 64u << 20;
    // The peer's decoder is bounded by two marker symbols rather than by function sizes, and the
    // same range gives its text size later.
    const board::address_range sdk_range{need(peer, "sdk_decoder_start").address, need(peer, "sdk_decoder_end").address};
    peer_cfg.count_ranges.push_back({"sdk decoder", sdk_range});
    peer_cfg.count_ranges.push_back({"memcpy", code_range(peer, "memcpy")});
    t = std::chrono::steady_clock::now();
    bench::show_step("running the SDK peer on the board");
    board::machine sdk(peer_cfg);
    const board::ending& peer_end = sdk.run();
    const double peer_seconds = seconds_since(t);
    // Halting is not enough: the halt must be at peer_done, so one anywhere else is reported as a
    // failure.
    if (peer_end.kind != board::ending_kind::halt || peer_end.pc != need(peer, "peer_done").address)
        throw std::runtime_error(std::string("the SDK peer did not finish: ") + board::ending_name(peer_end.kind) +
                                 " " + peer_end.message);
    const uint32_t peer_result = need(peer, "peer_result").address;
    const uint32_t peer_code = sdk.read_word(peer_result + 4 * peer_result_code);
    const uint32_t peer_written = sdk.read_word(peer_result + 4 * peer_result_written);
    const uint32_t peer_taken = sdk.read_word(peer_result + 4 * peer_result_taken);
    // The result code, the reported length and the bytes in memory must all agree before the
    // peer's count is used.
    const bool peer_good = peer_code == sdk_ok && peer_written == plain.size() && same_bytes(sdk, plain);
    if (!ours_good || !peer_good)
        throw std::runtime_error(std::string("wrong output: ours ") + (ours_good ? "right" : "WRONG") + ", SDK peer " +
                                 (peer_good ? "right" : "WRONG"));

    // Adds up a group's counters by function name, leaving out names for which no range was
    // registered.
    auto count = [&](const board::machine& m, const group& g) {
        uint64_t n = 0;
        for (const auto& f : g.functions)
            if (loader.count(f)) n += m.instructions_in(f);
        return n;
    };
    const double size = double(plain.size());
    // Everything executed up to the kernel entry, in or out of the counted ranges; the percentages
    // of the full report refer to it.
    const uint64_t total = ours.kernel_entry()->instructions;
    result.ours_decoding = count(ours, boot_groups[2]);
    result.sdk_decoding = sdk.instructions_in("sdk decoder");
    const uint32_t stream_start = need(loader, "stream_start").address;
    // Both are link addresses, so the relocation plays no part in the difference.
    result.code_and_rodata = stream_start - IMAGE_LINK_BASE;
    for (const auto& f : boot_groups[2].functions)
        if (loader.count(f)) result.decoder_text += need(loader, f).size;

    std::printf("\nDecoder on the board, same stream (%s bytes unpacked from %s):\n", cli::grouped(plain.size()).c_str(),
                cli::grouped(stream.size()).c_str());
    char text[200];
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte", cli::grouped(result.ours_decoding).c_str(),
                  result.ours_decoding / size);
    print_line("ours (lzma_decode, init, unpack_kernel):", text);
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte", cli::grouped(result.sdk_decoding).c_str(),
                  result.sdk_decoding / size);
    print_line("LZMA SDK 9.22 peer (LzmaDec.c):", text);
    std::snprintf(text, sizeof text, "%.3f", double(result.ours_decoding) / double(result.sdk_decoding));
    print_line("ratio ours / SDK:", text);
    std::snprintf(text, sizeof text, "%s bytes (SDK peer's LzmaDec.c: %s bytes)",
                  cli::grouped(result.decoder_text).c_str(), cli::grouped(sdk_range.end - sdk_range.begin).c_str());
    print_line("our decoder's text (3 functions):", text);
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte (memcpy %s)", cli::grouped(sdk.instructions()).c_str(),
                  sdk.instructions() / size, cli::grouped(sdk.instructions_in("memcpy")).c_str());
    print_line("SDK peer, whole program:", text);
    std::snprintf(text, sizeof text, "%u (0 = SZ_OK), %s bytes written, %s taken", peer_code,
                  cli::grouped(peer_written).c_str(), cli::grouped(peer_taken).c_str());
    print_line("SDK peer result:", text);
    // Fixed text is correct here because a wrong output from either decoder has already thrown.
    print_line("outputs equal the payload:", "ours yes, SDK peer yes");

    // The split: item kinds from the host, then a second run that follows the items.
    try {
        // An exception from here on ends up in why_not. The instruction counts and sizes already
        // in result stay, and the report continues.
        bench::show_step("splitting the decoder's instructions (a second boot)");
        const std::vector<instruction_place> place = places_of_instructions(decoder_symbol.size);
        bytes check(plain.size());
        // The 13 bytes skipped are the .lzma header: 1 for the properties, 4 for the dictionary
        // size and 8 for the unpacked size. The values 1, 2 and 2 agree with the lc, lp and pb
        // printed for the image, and have to follow if the image's settings change.
        const std::vector<bench::item_kind> kinds =
            bench::decode_item_kinds(bytes(stream.begin() + 13, stream.end()), 1, 2, 2, check);
        // Equal output shows that the reference decoder followed the stream to its end, so its
        // list of kinds can be laid over the board's run.
        if (check != plain) throw std::runtime_error("the reference decoder's output differs");
        // Every copy of the is-match bit's multiply starts an item; together they run once per item.
        uint64_t starts = 0;
        // Uses the counts of the first boot, so a mismatch is found before the second one is
        // started.
        for (uint32_t k = 0; k < decoder_instructions; ++k)
            if (place[k].item_start) starts += executed[k];
        // The second run pairs starts and kinds purely by order. One start too many or too few
        // would give every later item the wrong kind.
        if (starts != kinds.size())
            throw std::runtime_error("the is-match bit ran " + std::to_string(starts) + " times for " +
                                     std::to_string(kinds.size()) + " items");
        split& parts = result.parts;
        for (auto k : kinds) ++parts.items[static_cast<int>(k)];
        size_t item = 0;
        int kind = -1;  // before the first item
        // The callback holds references to place, kinds, item and kind, all of which live until
        // the second run is over. It must be set before the machine is built from split_cfg.
        split_cfg.on_block = [&](uint32_t address, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t k = decoder_index(address + 4 * i) / 4;
                if (k >= decoder_instructions) continue;
                // The first start takes kinds[0], the second kinds[1], and so on; instructions up
                // to the next start are added to that kind. The switch comes before the count, so
                // the multiply itself belongs to the new item. A start past the end of the list
                // would give -1, which is not counted.
                if (place[k].item_start) kind = item < kinds.size() ? static_cast<int>(kinds[item++]) : -1;
                if (kind >= 0) ++parts.counts[kind][place[k].kind];
            }
        };
        board::machine again(split_cfg);
        if (again.run().kind != board::ending_kind::kernel_entry) throw std::runtime_error("the second run failed");
        // Summing the table rather than taking the decoder's full count leaves out what ran before
        // the first item, so the shares in print_split add up to 100 percent.
        for (auto& row : parts.counts)
            for (uint64_t c : row) parts.total += c;
        // Set last, so a split that failed halfway is never shown as a finished one.
        parts.done = true;
    } catch (const std::exception& e) {
        result.parts.why_not = e.what();
    }

    if (full_report) {
        std::printf("\nInstructions of a full-size boot, entry to kernel jump (run address %s):\n",
                    hex(run_address).c_str());
        // Collects what the rows below account for. The ranges must not overlap, since the
        // remainder is an unsigned difference and would wrap if instructions were counted twice.
        uint64_t attributed = 0;
        for (const auto& g : boot_groups) {
            const uint64_t n = count(ours, g);
            attributed += n;
            std::snprintf(text, sizeof text, "%15s  %6.2f%%  %8.3f per byte", cli::grouped(n).c_str(), 100.0 * n / total,
                          n / size);
            print_line(g.label, text);
        }
        for (const auto& name : unassigned) {
            const uint64_t n = ours.instructions_in(name);
            attributed += n;
            std::snprintf(text, sizeof text, "%15s", cli::grouped(n).c_str());
            print_line(("other: " + name).c_str(), text);
        }
        std::snprintf(text, sizeof text, "%15s", cli::grouped(total - attributed).c_str());
        print_line("outside every function range", text);
        std::snprintf(text, sizeof text, "%15s  %8.3f per byte", cli::grouped(total).c_str(), total / size);
        print_line("total", text);

        std::printf("\nCode sizes:\n");
        std::snprintf(text, sizeof text, "%s bytes (limit 16,384; reference image: %s bytes)",
                      cli::grouped(result.code_and_rodata).c_str(), cli::grouped(reference_code_and_rodata).c_str());
        print_line("loader code + read-only data:", text);

        // Works out the layout from the two sizes alone, independently of the linker's symbols, so
        // that the two can be compared at the end of this block.
        const layout::image_layout l = layout::layout_for(result.code_and_rodata, uint32_t(stream.size()));
        const uint32_t workspace_end = layout::workspace_end(l, 1, 2);
        std::printf("\nImage of this payload (lc 1, lp 2, pb 2, 8 MiB dictionary):\n");
        print_line("boot image file:", cli::grouped(boot_elf.size()) + " bytes (flash partition " +
                                           cli::grouped(layout::flash_partition_size) + ")");
        print_line("image size S (loader.bin):", cli::grouped(loader_bin.size()) + " bytes");
        print_line("stream:", cli::grouped(stream.size()) + " bytes from " + hex(stream_start));
        print_line("image end:", hex(need(loader, "image_end").address));
        print_line("data area:", hex(need(loader, "data_area_start").address) + " (32 bytes, " +
                                     std::to_string(need(loader, "data_area_start").address -
                                                    need(loader, "image_end").address) +
                                     " bytes of copy slack)");
        print_line("stack:", hex(need(loader, "stack_bottom").address) + " to " + hex(need(loader, "stack_top").address) +
                                 ", first sp " + hex(need(loader, "first_stack_pointer").address));
        print_line("workspace:", hex(l.stack_top) + " to " + hex(workspace_end) + " (" +
                                     cli::grouped(layout::workspace_entries(1, 2)) + " entries)");
        // 0x80000000 is where the MIPS kseg0 segment maps physical address 0, so the difference is
        // the amount of RAM needed from its start. An end at 0x80500000 would mean 5,242,880
        // bytes.
        print_line("required RAM:", cli::grouped(workspace_end - 0x80000000u) + " bytes (board: 64 MiB)");
        // The room left over cannot wrap for a kernel file, because load_payload refuses one
        // larger than kernel_room.
        print_line("kernel output:", hex(KERNEL_LOAD_ADDR) + " to " + hex(KERNEL_LOAD_ADDR + uint32_t(plain.size())) +
                                         ", " + cli::grouped(layout::kernel_room - plain.size()) + " bytes to spare");
        // A difference between the rules and the linked image only prints a warning; the run still
        // counts as successful.
        if (l.image_end != need(loader, "image_end").address ||
            l.data_area_start != need(loader, "data_area_start").address ||
            l.stack_top != need(loader, "stack_top").address || l.image_size != loader_bin.size())
            std::printf("  WARNING: the linked layout differs from the layout rules\n");
    }
    std::printf("\nWall time: our boot %.1f s, SDK peer %.1f s, this payload %.1f s\n", ours_seconds, peer_seconds,
                seconds_since(all_start));
    return result;
}

// The pairs hold pointers to the payloads, which the caller must keep alive and in place.
void print_split(const std::vector<std::pair<const bench::payload_file*, measurement>>& runs) {
    std::printf("\n==== Split of lzma_decode's instructions, per unpacked byte, by item kind and kind of work\n");
    std::printf("Method: exact per-instruction execution counts on the board; kind of work from the line tables\n"
                "of the decoder (the inlined routine each instruction belongs to); item kinds from a reference\n"
                "decoder; a new item starts at the multiply of its is-match bit (so the few instructions before it\n"
                "count with the item before). 'decisions' = the item's is-match and is-rep bits, state and\n"
                "bookkeeping; 'normalise' = every range normalisation, in whatever routine. lzma_decode only.\n");
    for (const auto& [payload, m] : runs) {
        const split& s = m.parts;
        std::printf("\n%s (%s bytes):\n", payload->name.c_str(), cli::grouped(payload->bytes.size()).c_str());
        // One payload without a split does not stop the table of the next.
        if (!s.done) {
            std::printf("  not available: %s\n", s.why_not.c_str());
            continue;
        }
        const double size = double(payload->bytes.size());
        std::printf("  %-16s %10s %7s %7s %8s", "item kind", "items", "share", "/byte", "/item");
        for (int w = 0; w < work_count; ++w) std::printf(" %12s", work_names[w]);
        std::printf("\n");
        uint64_t by_work[work_count] = {};
        for (int k = 0; k < bench::item_kind_count; ++k) {
            uint64_t row = 0;
            // The comma operator puts both additions in the loop body: one for this row's total,
            // one for the column's total in the closing lines.
            for (int w = 0; w < work_count; ++w) row += s.counts[k][w], by_work[w] += s.counts[k][w];
            // Leaves out kinds absent from the stream, whose per-item figure would divide by zero.
            // Their counts are all zero, so the column totals lose nothing.
            if (!s.items[k]) continue;
            // Share is relative to the counted instructions, the next figure to the whole payload,
            // and the last to this kind's items: 600 instructions over 20 items of a 1,000-byte
            // payload print as 0.60 per byte and 30.0 per item.
            std::printf("  %-16s %10s %6.2f%% %7.2f %8.1f", bench::item_kind_name(bench::item_kind(k)),
                        cli::grouped(s.items[k]).c_str(), 100.0 * row / s.total, row / size, double(row) / s.items[k]);
            for (int w = 0; w < work_count; ++w) std::printf(" %12.3f", s.counts[k][w] / size);
            std::printf("\n");
        }
        std::printf("  %-16s %10s %6.2f%% %7.2f %8s", "all", "", 100.0, s.total / size, "");
        for (int w = 0; w < work_count; ++w) std::printf(" %12.3f", by_work[w] / size);
        std::printf("\n  %-16s %10s %7s %7s %8s", "share of work", "", "", "", "");
        for (int w = 0; w < work_count; ++w) std::printf(" %11.2f%%", 100.0 * by_work[w] / s.total);
        std::printf("\n");
    }
}

// Loads every payload before measuring any, so a bad kernel path fails at once and not after a
// long run.
int figures(const std::string& kernel) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<bench::payload_file> payloads;
    payloads.push_back(bench::load_payload(kernel));
    if (!kernel.empty()) payloads.push_back(bench::load_payload(""));  // the synthetic one beside it
    std::vector<std::pair<const bench::payload_file*, measurement>> runs;
    // Pointers into payloads are taken only now that the vector is complete, since a later
    // push_back could move its elements. Index 0 is the payload the user asked for, and it alone
    // gets the full report.
    for (size_t i = 0; i < payloads.size(); ++i) runs.push_back({&payloads[i], measure(payloads[i], i == 0)});
    print_split(runs);
    std::printf("\n==== Summary (board instructions per unpacked byte; decoder = lzma_decode, init, unpack_kernel)\n");
    for (const auto& [p, m] : runs) {
        const double size = double(p->bytes.size());
        std::printf("  %-40s ours %6.2f  SDK 9.22 %6.2f  ratio %.3f  decoder text %s bytes, loader code+rodata %s\n",
                    p->name.c_str(), m.ours_decoding / size, m.sdk_decoding / size,
                    double(m.ours_decoding) / double(m.sdk_decoding), cli::grouped(m.decoder_text).c_str(),
                    cli::grouped(m.code_and_rodata).c_str());
    }
    std::printf("Whole run %.1f s\n", seconds_since(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Boots a payload on the emulated board with our loader and with the LZMA SDK 9.22 peer and prints "
                 "instructions per byte, their split by kind of work, code sizes and the image layout. Given a "
                 "kernel, the synthetic payload is measured beside it.",
                 "boot-figures");
    std::string kernel;
    // Without dashes in its name this is a positional argument. It is optional, and when left out
    // the string stays empty, which load_payload takes as the request for the synthetic payload.
    app.add_option("KERNEL", kernel, "kernel file to boot (default: the synthetic payload)");
    // kernel is captured by reference because it is filled only when run_tool parses the command
    // line, just before it calls this body.
    return bench::run_tool(app, argc, argv, [&] { return figures(kernel); });
}
