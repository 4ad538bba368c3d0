// board-run: boot an image on the emulated board from the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "build_config.h"
#include "cli/cli.h"

namespace {

// With this limit ram_mib << 20 fits in 32 bits: 256 MiB is 0x10000000 bytes, which is also less
// than the 0x20000000 bytes that a KSEG0 or KSEG1 window spans.
constexpr uint32_t max_ram_mib = 256;  // the board's limit
constexpr uint64_t max_budget = 1'000'000'000'000ull;  // about an hour at the board's speed
// Shared by command-line errors and refusals. Statuses 0, 1, 2 and 5 are written as literals in
// run(), so the footer text below has to change together with the switch there.
constexpr int exit_refused = 4;
constexpr int exit_emulation_error = 3;

const char* const exit_status_text =
    "Exit status: 0 a halt after the kernel was entered, or the kernel entry with --stop-at-kernel, with no UART\n"
    "violation and no coherency fault; 1 a halt before any kernel entry (the loader halted); 2 budget used up;\n"
    "3 emulation error; 4 bad usage or refused image; 5 an otherwise good run with UART violations or\n"
    "coherency faults. The last line on stderr says in words how the boot went.";

// A refusal before the board runs; the text follows "board-run: ".
struct refusal {
    // Complete text without a trailing newline; main() adds the prefix and the newline.
    std::string message;
};

// The longest result is "0x" plus eight digits and the terminator, 11 bytes, so the buffer does
// not truncate.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

using cli::grouped;

const char* const image_hint = "give a boot image file built by build-image (such as build/image/boot.elf)";

// Reads the image file, refusing before any read what cannot be a boot image
// for this board: anything but a regular file, an empty file, or one larger
// than its RAM. A FIFO is opened without waiting for a writer.
std::vector<uint8_t> read_image(const std::string& path, uint32_t ram_bytes) {
    // O_NONBLOCK matters only until the type check below: opening a FIFO for reading would
    // otherwise block. The checks then use fstat on this descriptor rather than the path, so they
    // describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw refusal{"cannot open " + path + ": " + std::strerror(errno) + "; " + image_hint};
    // Closes the descriptor on the normal return and on every throw below, including a failed
    // allocation of the buffer.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_at_end{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw refusal{"cannot examine " + path + ": " + std::strerror(errno)};
    // Opening a directory read-only succeeds, so it has to be caught here and not by the open
    // error above.
    if (S_ISDIR(st.st_mode)) throw refusal{path + " is a directory, not a boot image; " + image_hint};
    if (!S_ISREG(st.st_mode))
        throw refusal{path + " is not a regular file (a device, FIFO or socket), so it is not read; " + image_hint};
    if (st.st_size == 0) throw refusal{path + " is empty; " + image_hint};
    // The size is widened to 64 bits before the comparison, so a file of 4 GiB or more cannot wrap
    // to a small number and pass.
    if (uint64_t(st.st_size) > ram_bytes) {
        std::string why = path + " is " + grouped(uint64_t(st.st_size)) + " bytes, more than the board's " +
                          std::to_string(ram_bytes >> 20) + " MiB of RAM, so it cannot be a boot image for it";
        // The hint appears only if some permitted --ram would do. With 64 MiB of RAM, a 100 MiB
        // file gets it and a 300 MiB file does not.
        if (uint64_t(st.st_size) <= uint64_t(max_ram_mib) << 20)
            why += "; give a larger --ram (up to " + std::to_string(max_ram_mib) + ")";
        throw refusal{why};
    }
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    // read() may return fewer bytes than asked for, so got tracks how far the buffer is filled and
    // each call continues from there.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A signal that arrives before any data is not an error; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw refusal{"cannot read " + path + ": " + std::strerror(errno)};
        if (n == 0) break;  // the file shrank while being read
        got += size_t(n);
    }
    // Drops the zero-filled tail if end of file came early. A file that grew after fstat is cut at
    // the size measured then.
    bytes.resize(got);
    return bytes;
}

// On a terminal, a line that rewrites itself about once a second while the
// board runs. When the console echo shares the terminal, the line is drawn
// after the console's unfinished line and that line is put back before the
// console goes on.
class progress_display {
public:
    // The class does not test enabled itself: run() asks enabled() before it hooks up update().
    // console_on_terminal must be false if the echo is off or redirected, or clear() would print
    // console text on stderr.
    progress_display(bool enabled, bool console_on_terminal)
        : enabled_(enabled), console_on_terminal_(console_on_terminal) {}

    bool enabled() const { return enabled_; }

    // Must be called before the byte itself is echoed. clear() reprints the line without b and the
    // caller then writes b: with "Loa" pending and b = 'd', the terminal ends up showing "Load"
    // once.
    void console_byte(uint8_t b) {
        if (shown_) clear();
        if (b == '\n' || b == '\r') console_line_.clear();
        else console_line_.push_back(char(b));
    }

    void update(uint64_t instructions) {
        const auto now = std::chrono::steady_clock::now();
        // last_ starts equal to started_, so a run shorter than a second shows no progress line at
        // all.
        if (now - last_ < std::chrono::seconds(1)) return;
        last_ = now;
        const bool beside = console_on_terminal_ && !console_line_.empty();
        if (beside && console_line_.size() > 60) return;  // would wrap; no room beside it
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
        std::string text = "board-run: " + grouped(instructions) + " instructions, " + std::to_string(seconds) + " s";
        // A pending "Boot:" becomes "Boot: [board-run: ...]"; if it already ends in a space, no
        // second one is added.
        if (beside) text = console_line_ + (console_line_.back() == ' ' ? "[" : " [") + text + "]";
        // The sequence returns to column 0 and erases to the end of that row. It cannot remove
        // text that has wrapped onto another row, which is why long console lines are left alone
        // above.
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    // Erases the progress text and puts the pending console line back, leaving the cursor where
    // the next console byte belongs. Does nothing when no progress text is up, so repeated calls
    // are harmless.
    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K%s", console_on_terminal_ ? console_line_.c_str() : "");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool enabled_, console_on_terminal_;
    bool shown_ = false;
    // Console bytes since the last newline or carriage return, kept so that the line can be
    // redrawn.
    std::string console_line_;
    // last_ is initialised from started_, and members are initialised in declaration order, so
    // started_ must stay first.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now(), last_ = started_;
};

// The last one or two non-empty console lines, joined.
std::string last_console_lines(const std::string& transcript) {
    std::vector<std::string> lines;
    std::string line;
    // The added newline flushes an unfinished last line. Trailing spaces are cut and blank lines
    // dropped, so "A\r\n\nB  " gives "A / B"; the empty line between \r and \n vanishes the same
    // way.
    for (char c : transcript + "\n") {
        if (c == '\n' || c == '\r') {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (lines.empty()) return "";
    if (lines.size() == 1) return lines.back();
    return lines[lines.size() - 2] + " / " + lines.back();
}

// "stopped at pc 0x... with exception 20 (reserved instruction)" and the like.
std::string stop_in_words(const board::ending& e, uint32_t ram_bytes) {
    // An exception number below 0 means that no CPU exception was raised, and a fault address of 0
    // means that there is none to report. The three wordings below follow from those two fields.
    std::string text = "stopped at pc " + hex(e.pc);
    // Top bits 10 select 0x80000000 to 0xbfffffff, that is KSEG0 and KSEG1, whose low 29 bits are
    // the physical address. With 64 MiB, 0x84000000 masks to 0x04000000, the first byte past RAM.
    const bool past_ram = (e.fault_address >> 30) == 2 && (e.fault_address & 0x1fffffffu) >= ram_bytes;
    const std::string where = past_ram ? ", past the end of the " + std::to_string(ram_bytes >> 20) + " MiB of RAM" : "";
    if (e.exception >= 0) {
        text += " with exception " + std::to_string(e.exception) + " (" + e.message;
        if (e.fault_address) text += ", address " + hex(e.fault_address);
        text += ")";
    } else if (e.fault_address) {
        text += " on an access to unmapped address " + hex(e.fault_address) + where + " (" + e.message + ")";
    } else {
        text += ": " + e.message;
    }
    return text;
}

// How the boot went, in one sentence.
std::string boot_in_words(const board::machine& m, const board::ending& e, uint64_t budget, uint32_t ram_bytes) {
    using board::ending_kind;
    // Empty until the kernel is entered. It is looked at before the kind of ending because the
    // same halt or budget stop is blamed on the loader before that point and described as the
    // kernel's after it.
    const auto& k = m.kernel_entry();
    if (!k) {
        switch (e.kind) {
        case ending_kind::halt: {
            // The loader's last words on the console usually say more about a halt than its pc, so
            // they are quoted.
            const std::string said = last_console_lines(m.transcript());
            return "the loader halted (spin at " + hex(e.pc) + ") before entering the kernel" +
                   (said.empty() ? ", with nothing on the console" : ": " + said);
        }
        case ending_kind::budget:
            return "budget of " + grouped(budget) + " instructions used up at pc " + hex(e.pc) +
                   " before the kernel was entered";
        default:
            // An error with no instruction counted and no output means that the board did not get
            // going, so a pc would tell nothing and the message stands alone. A halt at the very
            // first instruction also counts 0 instructions but is handled above.
            if (m.instructions() == 0 && m.transcript().empty()) return "the image never ran: " + e.message;
            return "the loader " + stop_in_words(e, ram_bytes) + " before entering the kernel";
        }
    }
    const std::string entered =
        "kernel entered at " + hex(KERNEL_LOAD_ADDR) + " after " + grouped(k->instructions) + " instructions; ";
    switch (e.kind) {
    case ending_kind::kernel_entry:
        return entered + "stopped there as asked (--stop-at-kernel)";
    case ending_kind::halt:
        return entered + "it then halted (spin at " + hex(e.pc) + ")";
    case ending_kind::budget:
        return entered + "it then ran until the budget of " + grouped(budget) + " instructions was used up at pc " +
               hex(e.pc);
    default:
        return entered + "it then " + stop_in_words(e, ram_bytes) + ": this kernel needs real hardware";
    }
}

// Checks the options, reads the image, builds the machine, runs it and reports. Anything wrong
// before the run starts is thrown as a refusal for main() to print; once the run has ended, the
// outcome is carried by the returned status.
int run(int argc, char** argv) {
    CLI::App app("Boots an ELF boot image on the emulated board, echoes the UART to stdout and prints a summary "
                 "to stderr.",
                 "board-run");
    app.footer(exit_status_text);
    std::string path;
    uint32_t run_address = 0;
    std::vector<uint32_t> args;
    bool checking = false, stop_at_kernel = false, quiet = false;
    uint64_t budget = 20'000'000'000ull;
    uint32_t ram_mib = 64;
    app.add_option("image", path, "the boot image file, such as build/image/boot.elf (after -- if it starts with -)")
        ->required();
    // The option is kept so that count() can later tell whether it was given; run_address alone
    // cannot, as its initial 0 is only a placeholder outside the permitted range.
    auto* run_address_option = cli::add_number(
        app, "--run-address", run_address, 0x80000000u, 0xbfffffffu,
        "place the segment at this word-aligned KSEG0 or KSEG1 RAM address instead of its p_vaddr");
    run_address_option->default_str("");
    app.add_option("--args", args, "a0,a1,a2,a3: the argument registers at entry (default 0,0,0,0)")
        ->delimiter(',')
        ->expected(4)
        ->transform(cli::number_in(0, UINT32_MAX));
    app.add_flag("--check", checking, "coherency model and UART/memory checks (slower)");
    app.add_flag("--stop-at-kernel", stop_at_kernel, "stop when the kernel is entered");
    cli::add_count(app, "--budget", budget, 1, max_budget, "stop after this many instructions");
    cli::add_number(app, "--ram", ram_mib, 1, max_ram_mib, "RAM size in MiB");
    app.add_flag("--quiet", quiet, "do not echo the UART");
    // A status here ends the program: 0 stays 0 and any other value becomes 4, so a usage error
    // cannot be mistaken for statuses 1, 2, 3 or 5, which describe a run.
    if (const auto status = cli::parse(app, argc, argv)) return *status == 0 ? 0 : exit_refused;

    board::config cfg;
    cfg.ram_bytes = ram_mib << 20;
    cfg.checking = checking;
    cfg.stop_at_kernel = stop_at_kernel;
    cfg.budget = budget;
    // The option takes exactly four values, so args is either empty, leaving the configured
    // defaults, or fills cfg.args.
    if (!args.empty()) std::copy(args.begin(), args.end(), cfg.args.begin());
    if (run_address_option->count()) {
        if (run_address % 4) throw refusal{"--run-address " + hex(run_address) + " is not word-aligned: give a multiple of 4"};
        const uint32_t window = run_address & 0xe0000000u;
        // Only the start address is tested here; a segment that starts in RAM but runs out of it
        // is left to placement_error below. With 64 MiB, 0xa4000000 masks to 0x04000000 and is
        // refused, and the message gives the range 0xa0000000 to 0xa3ffffff.
        if ((run_address & 0x1fffffffu) >= cfg.ram_bytes)
            throw refusal{"--run-address " + hex(run_address) + " lies past the end of the board's " +
                          std::to_string(ram_mib) + " MiB of RAM (" + hex(window) + " to " +
                          hex(window + cfg.ram_bytes - 1) + "): give an address inside it, or a larger --ram (up to " +
                          std::to_string(max_ram_mib) + ")"};
        cfg.run_address = run_address;
    }
    cfg.image = read_image(path, cfg.ram_bytes);

    // Declared before the machine, and so destroyed after it, because the callbacks handed to the
    // machine hold a reference to this object.
    progress_display progress(isatty(STDERR_FILENO) == 1, !quiet && isatty(STDOUT_FILENO) == 1);
    // The order matters: the progress text goes first, then the byte. Flushing each byte keeps
    // stdout in step with what is drawn on stderr. With --quiet only the echo is dropped; the
    // machine still keeps its transcript.
    if (!quiet) cfg.on_uart_byte = [&progress](uint8_t b) {
        progress.console_byte(b);
        std::fputc(b, stdout);
        std::fflush(stdout);
    };
    if (progress.enabled()) {
        // A call every 16,777,216 instructions. At the speed max_budget implies, about 278 million
        // a second, that is some 16 calls a second, which update() thins to one.
        cfg.progress_interval = 1u << 24;
        cfg.on_progress = [&progress](uint64_t instructions, uint32_t) { progress.update(instructions); };
    }

    // The optional lets construction sit inside the try block while the machine lives on to the
    // end of the function.
    std::optional<board::machine> machine;
    try {
        machine.emplace(std::move(cfg));
    } catch (const board::placement_error& err) {
        throw refusal{std::string(err.what()) + "; give another --run-address, or a larger --ram (up to " +
                      std::to_string(max_ram_mib) + ")"};
    } catch (const board::image_error& err) {
        throw refusal{path + ": " + err.what() + "; " + image_hint};
    }
    board::machine& m = *machine;
    auto t0 = std::chrono::steady_clock::now();
    const board::ending& e = m.run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Removes the progress text before the report, which begins with a newline in case the console
    // line was left unfinished.
    progress.clear();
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
        // The CP0 registers are printed only if they could be read at kernel entry; otherwise
        // their values would mean nothing.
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
    // First and last in the order issued, not the lowest and highest address.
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
    // Without --check the list says nothing about coherency, so a count of 0 would mislead.
    if (!checking) {
        std::fprintf(stderr, "coherency faults: not checked (no --check)\n");
    } else {
        std::fprintf(stderr, "coherency faults: %zu", f.size());
        if (!f.empty())
            std::fprintf(stderr, " (first: line 0x%08x fetched at 0x%08x%s%s)", f[0].line, f[0].pc,
                         f[0].data_dirty ? ", data dirty" : "", f[0].instruction_stale ? ", instruction stale" : "");
        std::fprintf(stderr, "\n");
    }

    int status = 0;
    switch (e.kind) {
    case board::ending_kind::halt: status = m.kernel_entry() ? 0 : 1; break;
    case board::ending_kind::kernel_entry: status = 0; break;
    case board::ending_kind::budget: status = 2; break;
    default: status = exit_emulation_error; break;
    }
    std::string words = boot_in_words(m, e, budget, ram_mib << 20);
    // Only a run that would otherwise succeed is turned into 5. After an early halt, a used-up
    // budget or an error, that status stands and the violations appear just in the report above.
    if (status == 0 && (!f.empty() || !violations.empty())) {
        status = 5;
        words += "; but with " + std::to_string(violations.size()) + " UART violations and " +
                 std::to_string(f.size()) + " coherency faults (see above)";
    }
    // Has to stay the last output on stderr, as the help text promises.
    std::fprintf(stderr, "board-run: %s\n", words.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // refusal has no base class, so it needs a handler of its own, and bad_alloc must precede
    // std::exception, from which it derives, or its advice about --ram would not be reached.
    try {
        return run(argc, argv);
    } catch (const refusal& r) {
        std::fprintf(stderr, "board-run: %s\n", r.message.c_str());
        return exit_refused;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "board-run: out of memory; give a smaller --ram, or free some memory\n");
        return exit_emulation_error;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board-run: internal error: %s\n", e.what());
        return exit_emulation_error;
    } catch (...) {
        std::fprintf(stderr, "board-run: internal error\n");
        return exit_emulation_error;
    }
}
