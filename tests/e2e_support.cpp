#include "e2e_support.h"

#include "image/file_io.h"

#include <lzma.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace e2e {

namespace {

fs::path scratch_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("e2e-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

fs::path fresh_dir() {
    static int counter = 0;
    fs::path d = scratch_dir() / std::to_string(counter++);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::map<std::string, uint32_t> read_symbols(const fs::path& elf) {
    const fs::path listing = elf.parent_path() / "symbols.txt";
    run("mips-linux-gnu-nm " + elf.string() + " > " + listing.string());
    std::map<std::string, uint32_t> symbols;
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string value, type, name;
        if (fields >> value >> type >> name) symbols[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
    return symbols;
}

boot_image collect(const fs::path& out) {
    boot_image image;
    image.boot_elf = read_file(out / "boot.elf");
    image.loader_bin = read_file(out / "loader.bin");
    image.stream = read_file(out / "stream.lzma");
    image.symbols = read_symbols(out / "loader.elf");
    return image;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

uint32_t boot_image::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name + " in the linked loader");
    return it->second;
}

bytes read_file(const fs::path& path) { return image::read_file(path.string()); }

void write_file(const fs::path& path, const bytes& data) { image::write_file_atomically(path.string(), data); }

namespace {

// The low 32 bits of the header's unpacked size: all the loader uses.
uint64_t unpacked_size_low32(const bytes& stream) {
    uint64_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | stream[5 + size_t(i)];
    return v;
}

// build-image refuses a stream whose header the loader would refuse, or one
// that unpacks to nothing. The tests of those endings link a stream of the
// same length with an accepted header and put the real header into the
// outputs: the link depends only on the stream's length.
boot_image link_stream(const bytes& stream, const fs::path& dir) {
    const uint64_t size = stream.size() >= 13 ? unpacked_size_low32(stream) : 0;
    const bool refused_header = stream.size() >= 13 && (stream[0] >= 225 || size == 0 || size > layout::kernel_room);
    bytes linked = stream;
    if (refused_header) {
        linked[0] = 0x5d;
        for (int i = 0; i < 8; ++i) linked[5 + i] = i == 0 ? 1 : 0;
    }
    write_file(dir / "stream.lzma", linked);
    run(std::string(BUILD_IMAGE_TOOL) + " --stream " + quoted(dir / "stream.lzma") + " " + quoted(dir / "out") +
        " > /dev/null");
    boot_image image = collect(dir / "out");
    if (refused_header) {
        const size_t at = image.loader_bin.size() - stream.size();
        std::copy(stream.begin(), stream.begin() + 13, image.loader_bin.begin() + long(at));
        std::copy(stream.begin(), stream.begin() + 13, image.boot_elf.begin() + 0x1000 + long(at));
        image.stream = stream;
    }
    return image;
}

}  // namespace

boot_image build_from_kernel(const bytes& kernel, const image::lzma_settings& s) {
    // build-image refuses an empty kernel; its stream shows the loader's size-0 path.
    if (kernel.empty()) return build_from_stream(image::pack_lzma_alone(kernel, s));
    const fs::path dir = fresh_dir();
    write_file(dir / "kernel.bin", kernel);
    run(std::string(BUILD_IMAGE_TOOL) + " --lc " + std::to_string(s.lc) + " --lp " + std::to_string(s.lp) +
        " --pb " + std::to_string(s.pb) + " --dict " + std::to_string(s.dict_size) + " " +
        quoted(dir / "kernel.bin") + " " + quoted(dir / "out") + " > /dev/null");
    return collect(dir / "out");
}

boot_image build_from_stream(const bytes& stream) { return link_stream(stream, fresh_dir()); }

boot_image build_from_stream_in(const bytes& stream, const fs::path& dir) {
    fs::create_directories(dir);
    return link_stream(stream, dir);
}

const bytes& default_kernel() {
    static const bytes kernel = read_file(DEFAULT_KERNEL);
    return kernel;
}

const boot_image& default_image() {
    static const boot_image image = build_from_kernel(default_kernel());
    return image;
}

bytes pack_with_end_marker(const bytes& data, uint64_t header_size) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
    options.lc = 1;
    options.lp = 2;
    options.pb = 2;
    options.dict_size = 1u << 20;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
    bytes out(data.size() + data.size() / 2 + 1024);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(header_size >> (8 * i));
    return out;
}

bytes sample_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"kernel ", "loader ", "mips ", "cache ", "line ", "0x80060000 ", "\n", "sync "};
    bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 4 == 0) {
            out.push_back(static_cast<uint8_t>(rng()));
        } else {
            for (const char* p = words[rng() % 8]; *p && out.size() < size; ++p) out.push_back(static_cast<uint8_t>(*p));
        }
    }
    return out;
}

board::config config_for(const boot_image& image) {
    board::config cfg;
    cfg.image = image.boot_elf;
    return cfg;
}

std::vector<board::cache_op> lines_over(uint32_t begin, uint32_t end_exclusive) {
    std::vector<board::cache_op> ops;
    for (uint32_t a = begin & ~(layout::cache_line - 1); a < end_exclusive; a += layout::cache_line) {
        ops.push_back({board::cache_op_writeback_invalidate_d, a, 0});
        ops.push_back({board::cache_op_invalidate_i, a, 0});
    }
    return ops;
}

std::vector<board::cache_op> without_pc(std::vector<board::cache_op> ops) {
    for (auto& op : ops) op.pc = 0;
    return ops;
}

std::string on_the_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.push_back('\r');
    }
    return out;
}

std::string banner_transcript() {
    return on_the_line("\n\nCorvane kernel loader for AR7XXX/AR9XXX\n"
                       "Copyright (C) 2027 Corvane Networks. All rights reserved.\n");
}

std::string success_transcript() {
    return banner_transcript() + on_the_line("Decompressing kernel... done!\nStarting kernel at 80060000...\n\n");
}

}  // namespace e2e
