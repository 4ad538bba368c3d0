/*
 * Builds a large test input from files installed on this machine and packs it with liblzma.
 * make_payload gathers sorted file lists, then alternates chunks of machine code from three groups
 * with whole gzip files until the target size is reached. Each group keeps its own read position
 * between rounds, so successive chunks continue where the last one stopped. The result depends on
 * the installed files and their order, which is why the lists are sorted and an empty group is an
 * error.
 */
#include "bench/payload.h"

#include <lzma.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace bench {

namespace {

namespace fs = std::filesystem;

// Bytes taken from each group per round.
constexpr size_t chunk_size = 192 * 1024;
// Compressed bytes added per byte of machine code; sets the ratio.
constexpr double compressed_share = 0.14;

// A group's files read as one sorted run, a chunk at a time, so that no
// machine code repeats until the whole group has been used.
struct group {
    const char* name;
    std::vector<std::string> files;
    size_t next = 0;     // file index
    size_t offset = 0;   // within that file
};

bool is_plain_file(const fs::directory_entry& e) {
    std::error_code ec;
    // is_regular_file follows symbolic links, so links are excluded separately; otherwise a
    // library and its versioned link names would put the same code into the payload several times.
    return e.is_regular_file(ec) && !e.is_symlink(ec) && e.file_size(ec) > 4096;
}

std::vector<std::string> files_in(const std::string& dir, bool (*wanted)(const std::string& name)) {
    std::vector<std::string> out;
    // With an error code, a missing directory gives an empty list instead of an exception;
    // make_payload then reports which group has no files. Sorting matters because directory order
    // is unspecified.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (is_plain_file(e) && wanted(e.path().filename().string())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool shared_object(const std::string& name) { return name.find(".so") != std::string::npos; }
bool library(const std::string& name) {
    return shared_object(name) || (name.size() > 2 && name.compare(name.size() - 2, 2, ".a") == 0);
}
bool cross_tool(const std::string& name) { return name.rfind("mips-linux-gnu-", 0) == 0; }
bool compiler_pass(const std::string& name) {
    return name == "cc1" || name == "cc1plus" || name == "collect2" || name == "lto1" || name == "lto-wrapper";
}

// Manual pages, gzip-compressed one by one: about 1 : 1 under LZMA. (The
// changelog.Debian.gz files pack about 1.5 : 1: many are near copies.)
std::vector<std::string> manual_pages() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/man/man1", ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file(ec) && !e.is_symlink(ec) && name.size() > 3 &&
            name.compare(name.size() - 3, 3, ".gz") == 0)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Appends up to max_bytes from path at offset; returns the bytes appended.
size_t append_file(std::vector<uint8_t>& out, const std::string& path, size_t offset, size_t max_bytes) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    // The buffer is capped by the room left, so out cannot grow past payload_size whatever limit
    // the caller passes. A short read sets the stream's fail state, and gcount then tells how many
    // bytes did arrive.
    std::vector<char> buf(std::min(max_bytes, payload_size - out.size()));
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t got = f ? buf.size() : static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    return got;
}

void append_chunk(std::vector<uint8_t>& out, group& g) {
    size_t want = std::min(chunk_size, payload_size - out.size());
    while (want != 0) {
        // Continues within the current file and moves on when a read comes up short. With 50 KiB
        // left in a file, a 192 KiB chunk takes those and then 142 KiB from the next. The modulo
        // starts the group again after its last file.
        const size_t got = append_file(out, g.files[g.next % g.files.size()], g.offset, want);
        want -= got;
        g.offset += got;
        if (want != 0) {
            ++g.next;
            g.offset = 0;
        }
    }
}

}  // namespace

std::string payload_recipe() {
    // Repeats in words the chunk size, compressed share, directories and total size used by the
    // code here, so it has to be edited along with them.
    return "payload: 192 KiB per round from each of three groups, each read as one run of its sorted regular files: "
           "/usr/mips-linux-gnu/lib/{*.so*,*.a}, /usr/lib/x86_64-linux-gnu/*.so*, /usr/bin/mips-linux-gnu-* and "
           "/usr/lib/gcc-cross/mips-linux-gnu/12/{cc1,cc1plus,collect2,lto1,lto-wrapper}; after each round whole "
           "/usr/share/man/man1/*.gz files until they are 14% of the machine code; cut at 19,856,050 bytes";
}

std::vector<uint8_t> make_payload() {
    std::vector<std::string> cross = files_in("/usr/bin", cross_tool);
    const auto passes = files_in("/usr/lib/gcc-cross/mips-linux-gnu/12", compiler_pass);
    cross.insert(cross.end(), passes.begin(), passes.end());
    group code[] = {
        {"mips", files_in("/usr/mips-linux-gnu/lib", library)},
        {"x86-64", files_in("/usr/lib/x86_64-linux-gnu", shared_object)},
        {"cross", cross},
    };
    group gz{"manual pages", manual_pages()};
    for (const auto& g : code)
        if (g.files.empty()) throw std::runtime_error(std::string("no files for the payload group ") + g.name);
    if (gz.files.empty()) throw std::runtime_error("no gzip-compressed manual pages for the payload");

    std::vector<uint8_t> out;
    out.reserve(payload_size);
    size_t code_bytes = 0, gz_bytes = 0;
    while (out.size() < payload_size) {
        for (auto& g : code) {
            if (out.size() >= payload_size) break;
            const size_t before = out.size();
            append_chunk(out, g);
            code_bytes += out.size() - before;
        }
        // After a full first round code_bytes is 589824, so manual pages are added until they
        // reach about 82575 bytes. They go in whole, and the overshoot of the last one counts
        // towards the next round's share.
        while (out.size() < payload_size && gz_bytes < code_bytes * compressed_share) {
            const size_t before = out.size();
            append_file(out, gz.files[gz.next++ % gz.files.size()], 0, payload_size);
            gz_bytes += out.size() - before;
        }
    }
    return out;
}

std::vector<uint8_t> pack_like_the_image(const std::vector<uint8_t>& plain) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
    options.dict_size = 8u << 20;
    options.lc = 1;
    options.lp = 2;
    options.pb = 2;
    // With no extension flag set, the encoder writes no end marker, so whoever decodes the result
    // has to know the unpacked size.
    options.ext_flags = 0;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Data that does not compress comes out slightly larger than it went in; the extra half and
    // 4096 bytes leave room for that. The vector is cut to the real length afterwards.
    std::vector<uint8_t> out(plain.size() + plain.size() / 2 + 4096);
    size_t out_pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &out_pos, out.size()) !=
        LZMA_OK)
        throw std::runtime_error("liblzma could not pack the payload");
    out.resize(out_pos);
    return out;
}

}  // namespace bench
