// build-image [--lc N] [--lp N] [--pb N] [--dict BYTES] KERNEL OUTDIR
// build-image --stream STREAM OUTDIR
// Builds a boot image: packs a kernel (or takes a ready-made stream), links it
// behind the loader and wraps the result as the ELF file that the board loads.
// OUTDIR receives stream.lzma, loader.elf, loader.bin and boot.elf. They are
// made in a temporary directory inside OUTDIR and renamed into place only once
// all of them exist and passed every check, boot.elf last.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/progress.h"
#include "image/elf_writer.h"
#include "image/file_io.h"
#include "image/layout.h"
#include "image/lzma_pack.h"
#include "image/pack_options.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// boot.elf last: a boot image in OUTDIR always has its parts beside it.
const char* const output_names[] = {"stream.lzma", "loader.elf", "loader.bin", "boot.elf"};

// A stop request (SIGINT, SIGTERM, SIGHUP): the work stops at the next check,
// a running child is stopped too, and the temporary files go.
volatile sig_atomic_t stop_signal = 0;
void on_stop(int sig) { stop_signal = sig; }
struct stopped {};
void check_stop() {
    if (stop_signal != 0) throw stopped{};
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waiting for a child must end on a stop
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Runs a program (no shell) in dir and waits for it; on a stop request the
// program is stopped and waited for before this throws.
void run_program(const std::vector<std::string>& argv, const std::string& dir) {
    check_stop();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
        if (stop_signal != 0) {
            ::kill(pid, SIGTERM);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw stopped{};
        }
    }
    check_stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fs::path(argv[0]).filename().string() + " failed (see its message above); the "
                                 "outputs were left as they were");
}

std::string hex32(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
    return text;
}

std::string percent(uint64_t part, uint64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", whole == 0 ? 0.0 : 100.0 * double(part) / double(whole));
    return text;
}

uint64_t le_field(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
}

// The checks that the loader makes of a stream's 13-byte header, made here so
// that an image which could only halt is never built; also an unpacked size
// of 0, which would have the loader enter its own loaded copy again.
void check_stream_header(const std::vector<uint8_t>& stream, const std::string& path) {
    if (stream.size() < layout::lzma_header_size)
        throw std::runtime_error("stream " + path + " is " + std::to_string(stream.size()) +
                                 " bytes, shorter than its 13-byte LZMA-alone header: give a whole stream");
    if (stream[0] >= 225)
        throw std::runtime_error("stream " + path + " has the properties byte " + std::to_string(stream[0]) +
                                 ", which the loader refuses (it must be below 225): give a valid LZMA-alone stream");
    // The loader uses only the low 32 bits of the unpacked size.
    const uint64_t unpacked = le_field(stream, 5, 8) & 0xffffffffu;
    if (unpacked > layout::kernel_room)
        throw std::runtime_error("stream " + path + " unpacks to " + std::to_string(unpacked) +
                                 " bytes (low 32 bits of its size field), more than the " +
                                 std::to_string(layout::kernel_room) + " bytes (" + hex32(layout::kernel_room) +
                                 ") of room between the load address and the link address: give a smaller kernel");
    if (unpacked == 0)
        throw std::runtime_error("stream " + path + " unpacks to 0 bytes: the loader would enter its own loaded copy "
                                 "and start over; give the stream of a kernel");
}

// Creates dir and its missing parents; the ones created are returned, the
// deepest last, so that a failed build can remove them again.
std::vector<fs::path> make_directories(const fs::path& dir) {
    std::vector<fs::path> created;
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                throw std::runtime_error(prefix.string() + " is not a directory: give an OUTDIR below a directory");
            continue;
        }
        if (::mkdir(prefix.c_str(), 0777) != 0) {
            const int error = errno;
            for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
            throw std::runtime_error("cannot create the directory " + prefix.string() + ": " + std::strerror(error));
        }
        created.push_back(prefix);
    }
    return created;
}

struct build_request {
    std::string input;  // kernel, or stream with from_stream
    bool from_stream = false;
    std::string outdir;
    image::lzma_settings settings;
};

struct built {
    uint64_t kernel_size;
    uint64_t stream_size;
    uint64_t image_size;  // boot.elf
};

// Everything that can be refused without writing anything: the inputs and
// the names in OUTDIR.
void check_outdir(const build_request& r) {
    struct stat st {};
    if (::stat(r.outdir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error("OUTDIR " + r.outdir + " is not a directory: give a directory (a missing one is "
                                     "created)");
    } else if (errno != ENOENT) {
        throw std::runtime_error("cannot examine OUTDIR " + r.outdir + ": " + std::strerror(errno) +
                                 ": give a directory (a missing one is created)");
    }
    for (const char* name : output_names) {
        const std::string out = (fs::path(r.outdir) / name).string();
        image::check_replaceable(out);
        // Reading a stream back from OUTDIR/stream.lzma rewrites it unchanged;
        // any other input among the outputs would be lost.
        if (image::same_file(r.input, out) && !(r.from_stream && std::string(name) == "stream.lzma"))
            throw std::runtime_error(std::string(r.from_stream ? "stream " : "kernel ") + r.input + " is " + out +
                                     ", one of the outputs that this build replaces: give another OUTDIR or move "
                                     "the input out of it");
    }
}

// File errors of the input, named as the kernel's or the stream's.
template <class F>
auto input_step(const build_request& r, F step) {
    try {
        return step();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(r.from_stream ? "stream: " : "kernel: ") + e.what());
    }
}

std::vector<uint8_t> stream_for(const build_request& r, uint64_t& kernel_size) {
    if (r.from_stream) {
        auto stream = input_step(r, [&] { return image::read_file(r.input); });
        check_stream_header(stream, r.input);
        kernel_size = le_field(stream, 5, 8) & 0xffffffffu;
        return stream;
    }
    image::check_settings(r.settings);
    kernel_size = input_step(r, [&] { return image::regular_file_size(r.input); });
    if (kernel_size == 0)
        throw std::runtime_error("kernel " + r.input + " is empty: the loader would enter its own loaded copy and "
                                 "start over; give the kernel image file");
    if (kernel_size > layout::kernel_room)
        throw std::runtime_error("kernel " + r.input + " is " + std::to_string(kernel_size) + " bytes, more than the " +
                                 std::to_string(layout::kernel_room) + " bytes (" + hex32(layout::kernel_room) +
                                 ") of room between the load address " + hex32(layout::load_addr) +
                                 " and the link address " + hex32(layout::link_base));
    const auto kernel = input_step(r, [&] { return image::read_file(r.input); });
    if (kernel.size() != kernel_size)
        throw std::runtime_error("kernel " + r.input + " changed while being read: build again once it is written");
    cli::progress shown("build-image", "packing " + r.input);
    return image::pack_lzma_alone(kernel, r.settings, [&](uint64_t consumed) {
        check_stop();
        shown.update(consumed, kernel.size());
    });
}

// The loaded image must not reach into the link range: the start-up code
// copies it upward word by word, from the image start to the data area.
void check_overlap(uint64_t copied_bytes) {
    if (!layout::copy_overwrites_itself(layout::load_addr, layout::link_base, copied_bytes)) return;
    throw std::runtime_error(
        "the loaded image and its copy slack (" + std::to_string(copied_bytes) + " bytes from the load address " +
        hex32(layout::load_addr) + ") reach past the link address " + hex32(layout::link_base) +
        ", so the loader's upward copy would overwrite words before copying them: give a smaller kernel, or configure "
        "IMAGE_LINK_BASE at or above " + hex32(layout::load_addr + copied_bytes));
}

built build(const build_request& r, const std::string& loader_object, const std::string& linker_script) {
    built result{};
    check_outdir(r);
    const auto stream = stream_for(r, result.kernel_size);
    result.stream_size = stream.size();
    check_outdir(r);  // again: packing can take a while

    const std::vector<fs::path> created = make_directories(r.outdir);
    std::string work = (fs::path(r.outdir) / ".build-image.XXXXXX").string();
    if (::mkdtemp(work.data()) == nullptr) {
        const int error = errno;
        for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
        throw std::runtime_error("cannot create a temporary directory in " + r.outdir + ": " + std::strerror(error));
    }
    struct cleanup {
        const std::string& work;
        const std::vector<fs::path>& created;
        bool done = false;
        ~cleanup() {
            std::error_code ignored;
            fs::remove_all(work, ignored);
            if (!done)
                for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
        }
    } cleanup{work, created};

    const fs::path w(work);
    image::write_file_atomically((w / "stream.lzma").string(), stream);
    // objcopy names its symbols after the input file; they mean nothing here,
    // so they go, and only the section that the linker script places remains.
    run_program({MIPS_OBJCOPY, "-I", "binary", "-O", "elf32-tradbigmips", "-B", "mips", "--rename-section",
                 ".data=.kernel_stream,alloc,load,readonly,data,contents", "--strip-symbol",
                 "_binary_stream_lzma_start", "--strip-symbol", "_binary_stream_lzma_end", "--strip-symbol",
                 "_binary_stream_lzma_size", "stream.lzma", "stream.o"},
                work);
    run_program({MIPS_LD, "-EB", "-T", linker_script, "-o", "loader.elf", loader_object, "stream.o"}, work);
    run_program({MIPS_OBJCOPY, "-O", "binary", "loader.elf", "loader.bin"}, work);

    const auto raw = image::read_file((w / "loader.bin").string());
    if (raw.size() < stream.size()) throw std::runtime_error("the linked image is shorter than its stream");
    const auto l = layout::layout_for(static_cast<uint32_t>(raw.size() - stream.size()),
                                      static_cast<uint32_t>(stream.size()));
    check_overlap(uint64_t(l.data_area_start) - layout::link_base);
    const uint64_t elf_size = image::boot_elf_offsets_for(raw.size()).file_size;
    if (elf_size > layout::flash_partition_size)
        throw std::runtime_error("the boot image would be " + cli::grouped(elf_size) + " bytes, more than the " +
                                 cli::grouped(layout::flash_partition_size) + " bytes (" +
                                 hex32(layout::flash_partition_size) + ") of the flash partition: give a smaller "
                                 "kernel");
    image::write_file_atomically((w / "boot.elf").string(), image::write_boot_elf(raw, layout::load_addr));
    result.image_size = elf_size;
    ::unlink((w / "stream.o").c_str());

    check_stop();
    check_outdir(r);
    for (const char* name : output_names) {
        const std::string from = (w / name).string(), to = (fs::path(r.outdir) / name).string();
        // rename replaces a file and refuses a directory: never a move into one.
        if (::rename(from.c_str(), to.c_str()) != 0)
            throw std::runtime_error("cannot move " + std::string(name) + " into " + r.outdir + ": " +
                                     std::strerror(errno));
    }
    image::sync_directory(r.outdir);
    cleanup.done = true;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Builds a boot image: packs KERNEL (or takes a ready-made LZMA-alone STREAM), links it behind the "
                 "loader and wraps it as the ELF file that the board loads. OUTDIR (created when missing) receives "
                 "stream.lzma, loader.elf, loader.bin and boot.elf; they replace the old ones only once all are "
                 "built and checked.\n"
                 "  build-image [--lc N] [--lp N] [--pb N] [--dict BYTES] KERNEL OUTDIR\n"
                 "  build-image --stream STREAM OUTDIR",
                 "build-image");
    build_request r;
    std::string first, second;
    image::add_pack_options(app, r.settings);
    app.add_option("--stream", r.input, "a ready-made LZMA-alone stream, used as it is instead of packing a kernel");
    app.add_option("KERNEL", first, "kernel image file (raw bytes entered at their first byte)");
    app.add_option("OUTDIR", second, "directory for the outputs");
    if (const auto status = cli::parse(app, argc, argv)) return *status;

    auto usage_error = [](const std::string& what) {
        std::fprintf(stderr, "build-image: %s\nRun 'build-image --help' for the options.\n", what.c_str());
        return 2;
    };
    r.from_stream = app.count("--stream") > 0;
    if (r.from_stream) {
        for (const char* option : {"--lc", "--lp", "--pb", "--dict"})
            if (app.count(option) > 0)
                return usage_error(std::string(option) + " is for packing a kernel; a --stream is used as it is");
        if (first.empty() || !second.empty()) return usage_error("with --stream STREAM give one OUTDIR");
        r.outdir = first;
    } else {
        if (first.empty() || second.empty()) return usage_error("give KERNEL and OUTDIR");
        r.input = first;
        r.outdir = second;
    }

    for (const char* prerequisite : {LOADER_OBJECT, LINKER_SCRIPT}) {
        if (::access(prerequisite, R_OK) != 0) {
            std::fprintf(stderr, "build-image: %s is missing: build the project first\n", prerequisite);
            return 1;
        }
    }

    install_stop_handlers();
    try {
        const built b = build(r, LOADER_OBJECT, LINKER_SCRIPT);
        const std::string boot_elf = (fs::path(r.outdir) / "boot.elf").string();
        std::printf("boot image %s: %s bytes, %s of the %s-byte flash partition; kernel %s bytes, stream %s bytes "
                    "(%s of the kernel)\n",
                    boot_elf.c_str(), cli::grouped(b.image_size).c_str(),
                    percent(b.image_size, layout::flash_partition_size).c_str(),
                    cli::grouped(layout::flash_partition_size).c_str(), cli::grouped(b.kernel_size).c_str(),
                    cli::grouped(b.stream_size).c_str(), percent(b.stream_size, b.kernel_size).c_str());
    } catch (const stopped&) {
        // Temporary files are gone; end as the signal would have ended us.
        const int sig = stop_signal;
        std::fprintf(stderr, "build-image: stopped by signal %d; the outputs were left as they were\n", sig);
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "build-image: %s\n", e.what());
        return 1;
    }
    return 0;
}
