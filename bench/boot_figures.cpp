// boot-figures: boots the full-size payload on the emulated board with the
// loader and with the LZMA SDK peer on the same stream, and prints the
// instruction counts, the code sizes and the image's layout figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/payload.h"
#include "board/board.h"
#include "image/file_io.h"
#include "image/layout.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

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
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bytes read_file(const fs::path& path) { return image::read_file(path.string()); }

void write_file(const fs::path& path, const bytes& data) { image::write_file_atomically(path.string(), data); }

// nm -S lines: "address [size] type name"; addresses come sign-extended to 64 bits.
symbol_table read_symbols(const fs::path& elf) {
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
        if (f.size() == 4) {
            s.size = uint32_t(std::stoull(f[1], nullptr, 16));
        } else if (f.size() != 3) {
            continue;
        }
        s.address = uint32_t(std::stoull(f[0], nullptr, 16));
        s.type = f[f.size() - 2][0];
        table[f.back()] = s;
    }
    return table;
}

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
    uint32_t end = UINT32_MAX;
    for (const auto& [other, o] : t)
        if ((o.type == 'T' || o.type == 't') && o.address > s.address && o.address < end) end = o.address;
    return {s.address, end};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string with_commas(uint64_t v) {
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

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

bool same_bytes(const board::machine& m, const bytes& expected) {
    return m.read(KERNEL_LOAD_ADDR, expected.size()) == expected;
}

int figures() {
    const auto all_start = std::chrono::steady_clock::now();
    const fs::path dir = fs::temp_directory_path() / ("boot-figures-" + std::to_string(getpid()));
    fs::create_directories(dir);

    auto t = std::chrono::steady_clock::now();
    const bytes payload = bench::make_payload();
    write_file(dir / "payload.bin", payload);
    std::printf("%s\n", bench::payload_recipe().c_str());
    std::printf("payload made in %.1f s\n", seconds_since(t));

    // The image with the default settings, and the peer on the very same stream.
    t = std::chrono::steady_clock::now();
    run(std::string(BUILD_IMAGE_TOOL) + " " + quoted(dir / "payload.bin") + " " + quoted(dir / "image"));
    std::printf("boot image built in %.1f s\n", seconds_since(t));
    run(std::string(BUILD_SDK_PEER_TOOL) + " " + quoted(dir / "image" / "stream.lzma") + " " + quoted(dir / "peer"));

    const bytes boot_elf = read_file(dir / "image" / "boot.elf");
    const bytes loader_bin = read_file(dir / "image" / "loader.bin");
    const bytes stream = read_file(dir / "image" / "stream.lzma");
    const symbol_table loader = read_symbols(dir / "image" / "loader.elf");
    const symbol_table peer = read_symbols(dir / "peer" / "sdk_peer.elf");

    // Our boot, from the board's load address to the kernel entry.
    const uint32_t run_address = KERNEL_LOAD_ADDR;
    const uint32_t relocation = run_address - IMAGE_LINK_BASE;
    board::config cfg;
    cfg.image = boot_elf;
    cfg.run_address = run_address;
    cfg.ram_bytes = 64u << 20;
    cfg.stop_at_kernel = true;
    for (const auto& g : boot_groups) {
        for (const auto& f : g.functions) {
            if (!loader.count(f)) continue;
            board::address_range r = code_range(loader, f);
            if (f == "startup") r = {r.begin + relocation, r.end + relocation};  // it runs where it was placed
            cfg.count_ranges.push_back({f, r});
        }
    }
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
    t = std::chrono::steady_clock::now();
    board::machine ours(cfg);
    const board::ending& end = ours.run();
    const double ours_seconds = seconds_since(t);
    if (end.kind != board::ending_kind::kernel_entry || !ours.kernel_entry())
        throw std::runtime_error(std::string("our boot did not reach the kernel: ") + board::ending_name(end.kind) +
                                 " " + end.message);
    const bool ours_good = same_bytes(ours, payload);

    // The peer at its link address; it halts after its one decode.
    board::config peer_cfg;
    peer_cfg.image = read_file(dir / "peer" / "sdk_peer.elf");
    peer_cfg.ram_bytes = 64u << 20;
    const board::address_range sdk_range{need(peer, "sdk_decoder_start").address, need(peer, "sdk_decoder_end").address};
    peer_cfg.count_ranges.push_back({"sdk decoder", sdk_range});
    peer_cfg.count_ranges.push_back({"memcpy", code_range(peer, "memcpy")});
    t = std::chrono::steady_clock::now();
    board::machine sdk(peer_cfg);
    const board::ending& peer_end = sdk.run();
    const double peer_seconds = seconds_since(t);
    if (peer_end.kind != board::ending_kind::halt || peer_end.pc != need(peer, "peer_done").address)
        throw std::runtime_error(std::string("the SDK peer did not finish: ") + board::ending_name(peer_end.kind) +
                                 " " + peer_end.message);
    const uint32_t result = need(peer, "peer_result").address;
    const uint32_t peer_code = sdk.read_word(result + 4 * peer_result_code);
    const uint32_t peer_written = sdk.read_word(result + 4 * peer_result_written);
    const uint32_t peer_taken = sdk.read_word(result + 4 * peer_result_taken);
    const bool peer_good = peer_code == sdk_ok && peer_written == payload.size() && same_bytes(sdk, payload);

    auto count = [&](const board::machine& m, const group& g) {
        uint64_t n = 0;
        for (const auto& f : g.functions)
            if (loader.count(f)) n += m.instructions_in(f);
        return n;
    };
    const double size = double(payload.size());
    const uint64_t total = ours.kernel_entry()->instructions;
    const uint64_t ours_decoding = count(ours, boot_groups[2]);
    const uint64_t sdk_decoding = sdk.instructions_in("sdk decoder");

    std::printf("\nDecoder on the board, same stream (%s bytes unpacked from %s):\n", with_commas(payload.size()).c_str(),
                with_commas(stream.size()).c_str());
    char text[160];
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte", with_commas(ours_decoding).c_str(),
                  ours_decoding / size);
    print_line("ours (lzma_decode, init, unpack_kernel):", text);
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte", with_commas(sdk_decoding).c_str(),
                  sdk_decoding / size);
    print_line("LZMA SDK 9.22 peer (LzmaDec.c):", text);
    std::snprintf(text, sizeof text, "%.3f", double(ours_decoding) / double(sdk_decoding));
    print_line("ratio ours / SDK:", text);
    std::snprintf(text, sizeof text, "%s instructions, %.2f per byte (memcpy %s)", with_commas(sdk.instructions()).c_str(),
                  sdk.instructions() / size, with_commas(sdk.instructions_in("memcpy")).c_str());
    print_line("SDK peer, whole program:", text);
    std::snprintf(text, sizeof text, "%u (0 = SZ_OK), %s bytes written, %s taken", peer_code,
                  with_commas(peer_written).c_str(), with_commas(peer_taken).c_str());
    print_line("SDK peer result:", text);
    print_line("outputs equal the payload:", std::string("ours ") + (ours_good ? "yes" : "NO") + ", SDK peer " +
                                                   (peer_good ? "yes" : "NO"));

    std::printf("\nInstructions of a full-size boot, entry to kernel jump (run address %s):\n", hex(run_address).c_str());
    uint64_t attributed = 0;
    for (const auto& g : boot_groups) {
        const uint64_t n = count(ours, g);
        attributed += n;
        std::snprintf(text, sizeof text, "%15s  %6.2f%%  %8.3f per byte", with_commas(n).c_str(), 100.0 * n / total,
                      n / size);
        print_line(g.label, text);
    }
    for (const auto& name : unassigned) {
        const uint64_t n = ours.instructions_in(name);
        attributed += n;
        std::snprintf(text, sizeof text, "%15s", with_commas(n).c_str());
        print_line(("other: " + name).c_str(), text);
    }
    std::snprintf(text, sizeof text, "%15s", with_commas(total - attributed).c_str());
    print_line("outside every function range", text);
    std::snprintf(text, sizeof text, "%15s  %8.3f per byte", with_commas(total).c_str(), total / size);
    print_line("total", text);

    const uint32_t stream_start = need(loader, "stream_start").address;
    const uint32_t code_and_rodata = stream_start - IMAGE_LINK_BASE;
    std::printf("\nCode sizes:\n");
    std::snprintf(text, sizeof text, "%s bytes (reference image: %s bytes)", with_commas(code_and_rodata).c_str(),
                  with_commas(reference_code_and_rodata).c_str());
    print_line("loader code + read-only data:", text);
    uint32_t ours_decoder_text = 0;
    for (const auto& f : boot_groups[2].functions)
        if (loader.count(f)) ours_decoder_text += need(loader, f).size;
    std::snprintf(text, sizeof text, "%s bytes", with_commas(ours_decoder_text).c_str());
    print_line("our decoder's text (3 functions):", text);
    std::snprintf(text, sizeof text, "%s bytes", with_commas(sdk_range.end - sdk_range.begin).c_str());
    print_line("SDK peer decoder's text (LzmaDec.c):", text);

    const layout::image_layout l = layout::layout_for(code_and_rodata, uint32_t(stream.size()));
    const uint32_t workspace_end = layout::workspace_end(l, 1, 2);
    std::printf("\nFull-size image (lc 1, lp 2, pb 2, 8 MiB dictionary):\n");
    print_line("boot image file:", with_commas(boot_elf.size()) + " bytes (flash partition " +
                                       with_commas(layout::flash_partition_size) + ")");
    print_line("image size S (loader.bin):", with_commas(loader_bin.size()) + " bytes");
    print_line("stream:", with_commas(stream.size()) + " bytes from " + hex(stream_start));
    print_line("image end:", hex(need(loader, "image_end").address));
    print_line("data area:", hex(need(loader, "data_area_start").address) + " (32 bytes, " +
                                 std::to_string(need(loader, "data_area_start").address - need(loader, "image_end").address) +
                                 " bytes of copy slack)");
    print_line("stack:", hex(need(loader, "stack_bottom").address) + " to " + hex(need(loader, "stack_top").address) +
                             ", first sp " + hex(need(loader, "first_stack_pointer").address));
    print_line("workspace:", hex(l.stack_top) + " to " + hex(workspace_end) + " (" +
                                 with_commas(layout::workspace_entries(1, 2)) + " entries)");
    print_line("required RAM:", with_commas(workspace_end - 0x80000000u) + " bytes (board: 64 MiB)");
    print_line("kernel output:", hex(KERNEL_LOAD_ADDR) + " to " + hex(KERNEL_LOAD_ADDR + uint32_t(payload.size())) +
                                     ", " + with_commas(layout::kernel_room - payload.size()) + " bytes to spare");
    if (l.image_end != need(loader, "image_end").address || l.data_area_start != need(loader, "data_area_start").address ||
        l.stack_top != need(loader, "stack_top").address || l.image_size != loader_bin.size())
        std::printf("  WARNING: the linked layout differs from the layout rules\n");

    std::printf("\nWall time: our boot %.1f s, SDK peer %.1f s, whole run %.1f s\n", ours_seconds, peer_seconds,
                seconds_since(all_start));
    fs::remove_all(dir);
    return ours_good && peer_good ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return figures();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "boot-figures: %s\n", e.what());
        return 1;
    }
}
