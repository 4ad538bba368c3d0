// board-run: boot an image on the emulated board from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "board/board.h"

namespace {

constexpr const char* usage =
    "usage: board-run [options] boot.elf\n"
    "Boots an ELF boot image on the emulated board, echoes the UART to stdout\n"
    "and prints a summary to stderr.\n"
    "  --run-address A     place the segment at A instead of its p_vaddr\n"
    "  --args a0,a1,a2,a3  argument registers at entry (default 0,0,0,0)\n"
    "  --check             coherency model and UART/memory checks (slower)\n"
    "  --stop-at-kernel    stop when the kernel is entered\n"
    "  --budget N          stop after N instructions (default 20000000000)\n"
    "  --ram MiB           RAM size (default 64, at most 256)\n"
    "  --quiet             do not echo the UART\n"
    "Exit status: 0 a halt after the kernel was entered, or the kernel entry\n"
    "with --stop-at-kernel, with no UART violation and no coherency fault;\n"
    "1 a halt before any kernel entry (the loader halted); 2 budget exceeded;\n"
    "3 emulation error; 4 bad usage or refused image; 5 an otherwise good run\n"
    "with UART violations or coherency faults.\n";

[[noreturn]] void bad_usage(const std::string& why) {
    std::fprintf(stderr, "board-run: %s\n%s", why.c_str(), usage);
    std::exit(4);
}

uint64_t number(const std::string& text) {
    try {
        size_t used = 0;
        uint64_t v = std::stoull(text, &used, 0);
        if (used != text.size()) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        bad_usage("not a number: " + text);
    }
}

}  // namespace

int main(int argc, char** argv) {
    board::config cfg;
    cfg.stop_at_kernel = false;
    bool quiet = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--run-address") {
            cfg.run_address = uint32_t(number(value()));
        } else if (a == "--args") {
            std::string list = value();
            size_t pos = 0;
            for (int r = 0; r < 4; ++r) {
                size_t comma = list.find(',', pos);
                if ((r < 3) != (comma != std::string::npos)) bad_usage("--args takes four comma-separated values");
                cfg.args[r] = uint32_t(number(list.substr(pos, comma - pos)));
                pos = comma + 1;
            }
        } else if (a == "--check") {
            cfg.checking = true;
        } else if (a == "--stop-at-kernel") {
            cfg.stop_at_kernel = true;
        } else if (a == "--budget") {
            cfg.budget = number(value());
        } else if (a == "--ram") {
            cfg.ram_bytes = uint32_t(number(value()) << 20);
        } else if (a == "--quiet") {
            quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            bad_usage("unknown option " + a);
        } else if (path.empty()) {
            path = a;
        } else {
            bad_usage("more than one image given");
        }
    }
    if (path.empty()) bad_usage("no boot image given");
    const bool checking = cfg.checking;

    std::ifstream in(path, std::ios::binary);
    if (!in) bad_usage("cannot read " + path);
    cfg.image.assign(std::istreambuf_iterator<char>(in), {});
    if (!quiet) cfg.on_uart_byte = [](uint8_t b) {
        std::fputc(b, stdout);
        std::fflush(stdout);
    };

    try {
        board::machine m(std::move(cfg));
        auto t0 = std::chrono::steady_clock::now();
        const board::ending& e = m.run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fflush(stdout);

        std::fprintf(stderr, "\n--- board-run: %s at pc 0x%08x", board::ending_name(e.kind), e.pc);
        if (e.kind == board::ending_kind::error) {
            std::fprintf(stderr, " (%s", e.message.c_str());
            if (e.fault_address) std::fprintf(stderr, ", address 0x%08x", e.fault_address);
            if (e.exception >= 0) std::fprintf(stderr, ", exception %d", e.exception);
            std::fprintf(stderr, ")");
        }
        std::fprintf(stderr, "\ninstructions: %llu in %.3f s (%.1f million/s)\n",
                     (unsigned long long)m.instructions(), seconds, m.instructions() / seconds / 1e6);
        if (const auto& k = m.kernel_entry()) {
            std::fprintf(stderr, "kernel entry after %llu instructions: a0..a3 %08x %08x %08x %08x sp %08x\n",
                         (unsigned long long)k->instructions, k->gpr[4], k->gpr[5], k->gpr[6], k->gpr[7], k->gpr[29]);
            if (k->cp0.readable)
                std::fprintf(stderr, "  Status %08x Config %08x Cause %08x Count %08x Compare %08x WatchLo %08x WatchHi %08x\n",
                             k->cp0.status, k->cp0.config, k->cp0.cause, k->cp0.count, k->cp0.compare,
                             k->cp0.watch_lo, k->cp0.watch_hi);
        } else {
            std::fprintf(stderr, "kernel not entered\n");
        }
        size_t d = 0, i_ops = 0, other = 0;
        for (const auto& c : m.cache_ops()) {
            if (c.op == board::cache_op_writeback_invalidate_d) ++d;
            else if (c.op == board::cache_op_invalidate_i) ++i_ops;
            else ++other;
        }
        std::fprintf(stderr, "cache ops: %zu Hit_Writeback_Inv_D, %zu Hit_Invalidate_I, %zu other; syncs: %zu\n",
                     d, i_ops, other, m.syncs().size());
        if (!m.cache_ops().empty())
            std::fprintf(stderr, "  first at 0x%08x, last at 0x%08x\n", m.cache_ops().front().address,
                         m.cache_ops().back().address);
        auto violations = m.uart_violations();
        std::fprintf(stderr, "UART: %zu accesses, %zu violations", m.uart_accesses().size(), violations.size());
        if (!violations.empty())
            std::fprintf(stderr, " (first: %s of %u bytes at offset 0x%02x, pc 0x%08x)",
                         violations[0].write ? "store" : "load", violations[0].size, violations[0].offset,
                         violations[0].pc);
        std::fprintf(stderr, "\n");
        const auto& f = m.coherency_faults();
        const bool faults = !f.empty();
        if (!checking) {
            std::fprintf(stderr, "coherency faults: not checked (no --check)\n");
        } else {
            std::fprintf(stderr, "coherency faults: %zu", f.size());
            if (!f.empty())
                std::fprintf(stderr, " (first: line 0x%08x fetched at 0x%08x%s%s)", f[0].line, f[0].pc,
                             f[0].data_dirty ? ", data dirty" : "", f[0].instruction_stale ? ", instruction stale" : "");
            std::fprintf(stderr, "\n");
        }

        switch (e.kind) {
        case board::ending_kind::halt:
            if (!m.kernel_entry()) return 1;
            break;
        case board::ending_kind::kernel_entry:
            break;
        case board::ending_kind::budget:
            return 2;
        default:
            return 3;
        }
        return (faults || !violations.empty()) ? 5 : 0;
    } catch (const board::image_error& err) {
        std::fprintf(stderr, "board-run: %s\n", err.what());
        return 4;
    }
}
