// wrap-elf RAW_IMAGE BOOT_ELF_OUT
// Wraps the raw loader image as the boot image file that the board loads.
#include <cstdio>
#include <exception>
#include <string>

#include "cli/cli.h"
#include "image/elf_writer.h"
#include "image/file_io.h"
#include "image/layout.h"

int main(int argc, char** argv) {
    CLI::App app("Wraps a raw loader image as the boot image file that the board loads: an ELF executable with one "
                 "segment at the load address.",
                 "wrap-elf");
    std::string raw_path, elf_path;
    app.add_option("RAW_IMAGE", raw_path, "raw loader image (loader.bin)")->required();
    app.add_option("BOOT_ELF_OUT", elf_path, "boot image file to write; replaced only once it is complete")
        ->required();
    if (const auto status = cli::parse(app, argc, argv)) return *status;

    try {
        const uint64_t raw_size = image::regular_file_size(raw_path);
        // Refused before reading: the file must fit the board's firmware partition.
        const uint64_t file_size = image::boot_elf_offsets_for(raw_size).file_size;
        if (file_size > layout::flash_partition_size) {
            std::fprintf(stderr,
                         "wrap-elf: a raw image of %llu bytes gives a boot image of %llu bytes, more than the %u bytes "
                         "(0x%x) of the flash partition\n",
                         static_cast<unsigned long long>(raw_size), static_cast<unsigned long long>(file_size),
                         layout::flash_partition_size, layout::flash_partition_size);
            return 1;
        }
        image::check_replaceable(elf_path);
        if (image::same_file(raw_path, elf_path)) {
            std::fprintf(stderr, "wrap-elf: %s is the raw image itself; give another output name\n", elf_path.c_str());
            return 1;
        }
        const auto raw = image::read_file(raw_path);
        const auto elf = image::write_boot_elf(raw, layout::load_addr);
        if (elf.size() > layout::flash_partition_size) {
            std::fprintf(stderr, "wrap-elf: %s grew while being read; the boot image exceeds the flash partition\n",
                         raw_path.c_str());
            return 1;
        }
        image::write_file_atomically(elf_path, elf);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrap-elf: %s\n", e.what());
        return 1;
    }
    return 0;
}
