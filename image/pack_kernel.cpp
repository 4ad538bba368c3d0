// pack-kernel [--lc N] [--lp N] [--pb N] [--dict BYTES] KERNEL STREAM_OUT
// Packs a kernel image as the LZMA-alone stream that the loader unpacks.
#include <cstdio>
#include <exception>
#include <string>

#include "cli/cli.h"
#include "cli/progress.h"
#include "image/file_io.h"
#include "image/layout.h"
#include "image/lzma_pack.h"
#include "image/pack_options.h"

int main(int argc, char** argv) {
    CLI::App app("Packs a kernel image as the LZMA-alone stream that the loader unpacks: the 13-byte header with the "
                 "kernel's exact size, then LZMA1 data without an end marker.",
                 "pack-kernel");
    image::lzma_settings settings;
    std::string kernel_path, stream_path;
    image::add_pack_options(app, settings);
    app.add_option("KERNEL", kernel_path, "kernel image file (raw bytes entered at their first byte)")->required();
    app.add_option("STREAM_OUT", stream_path, "stream file to write; replaced only once it is complete")->required();
    if (const auto status = cli::parse(app, argc, argv)) return *status;

    try {
        image::check_settings(settings);
        // The unpacked kernel must end at or below the loader's link address.
        const uint64_t kernel_size = image::regular_file_size(kernel_path);
        if (kernel_size > layout::kernel_room) {
            std::fprintf(stderr,
                         "pack-kernel: kernel %s is %llu bytes, more than the %u bytes (0x%08x) of room between the "
                         "load address 0x%08x and the link address 0x%08x\n",
                         kernel_path.c_str(), static_cast<unsigned long long>(kernel_size), layout::kernel_room,
                         layout::kernel_room, layout::load_addr, layout::link_base);
            return 1;
        }
        image::check_replaceable(stream_path);
        if (image::same_file(kernel_path, stream_path)) {
            std::fprintf(stderr, "pack-kernel: %s is the kernel itself; give another output name\n",
                         stream_path.c_str());
            return 1;
        }
        const auto kernel = image::read_file(kernel_path);
        if (kernel.size() > layout::kernel_room) {
            std::fprintf(stderr, "pack-kernel: kernel %s grew beyond %u bytes while being read\n", kernel_path.c_str(),
                         layout::kernel_room);
            return 1;
        }
        std::vector<uint8_t> stream;
        {
            cli::progress shown("pack-kernel", "packing " + kernel_path);
            stream = image::pack_lzma_alone(kernel, settings,
                                            [&](uint64_t consumed) { shown.update(consumed, kernel.size()); });
        }
        image::write_file_atomically(stream_path, stream);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pack-kernel: %s\n", e.what());
        return 1;
    }
    return 0;
}
