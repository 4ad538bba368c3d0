// Building real boot images with the project's own build and booting them on
// the emulated board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/layout.h"
#include "image/lzma_pack.h"

namespace e2e {

using bytes = std::vector<uint8_t>;

struct boot_image {
    bytes boot_elf;
    bytes loader_bin;
    bytes stream;
    std::map<std::string, uint32_t> symbols;  // of the linked loader
    uint32_t symbol(const std::string& name) const;
};

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const bytes& data);

// Packs kernel with the build's packer and links it behind the loader.
boot_image build_from_kernel(const bytes& kernel, const image::lzma_settings& settings = {});
// Links a ready-made LZMA-alone stream behind the loader.
boot_image build_from_stream(const bytes& stream);
// The same, working in dir (created if missing); the caller removes it. Safe
// to call from several threads with distinct dirs.
boot_image build_from_stream_in(const bytes& stream, const std::filesystem::path& dir);

const bytes& default_kernel();
const boot_image& default_image();

// An LZMA-alone stream of data with an end marker, its header size set to
// header_size (liblzma's alone encoder).
bytes pack_with_end_marker(const bytes& data, uint64_t header_size);

// Deterministic test data that compresses somewhat: text-like runs mixed with noise.
bytes sample_data(size_t size, uint32_t seed);

board::config config_for(const boot_image& image);

// The cache operations expected over [begin, end_exclusive): Hit_Writeback_Inv_D
// then Hit_Invalidate_I on each line, ascending, with pc left 0.
std::vector<board::cache_op> lines_over(uint32_t begin, uint32_t end_exclusive);
// The ops as recorded, with pc cleared so that they compare with lines_over.
std::vector<board::cache_op> without_pc(std::vector<board::cache_op> ops);

// The bytes that every boot puts on the line first.
std::string banner_transcript();
std::string success_transcript();  // banner through "Starting kernel at 80060000...\n\r\n\r"

// Transcript with CR inserted after every LF, as the console sends it.
std::string on_the_line(const std::string& text);

}  // namespace e2e
