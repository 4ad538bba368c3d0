// pack-kernel [--lc N] [--lp N] [--pb N] [--dict BYTES] KERNEL STREAM_OUT
// Packs a kernel image as the LZMA-alone stream that the loader unpacks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "image/file_io.h"
#include "image/layout.h"
#include "image/lzma_pack.h"

namespace {

constexpr const char* usage = "usage: pack-kernel [--lc N] [--lp N] [--pb N] [--dict BYTES] KERNEL STREAM_OUT\n";

bool parse_number(const char* text, uint32_t& value) {
    if (*text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    image::lzma_settings settings;
    int arg = 1;
    for (; arg < argc && std::string_view(argv[arg]).starts_with("--"); arg += 2) {
        const std::string_view option = argv[arg];
        uint32_t* field = option == "--lc"     ? &settings.lc
                          : option == "--lp"   ? &settings.lp
                          : option == "--pb"   ? &settings.pb
                          : option == "--dict" ? &settings.dict_size
                                               : nullptr;
        if (field == nullptr) {
            std::fprintf(stderr, "pack-kernel: unknown option %s\n%s", argv[arg], usage);
            return 2;
        }
        if (arg + 1 >= argc || !parse_number(argv[arg + 1], *field)) {
            std::fprintf(stderr, "pack-kernel: %s needs a number\n%s", argv[arg], usage);
            return 2;
        }
    }
    if (argc - arg != 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string kernel_path = argv[arg];
    const std::string stream_path = argv[arg + 1];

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
        const auto kernel = image::read_file(kernel_path);
        if (kernel.size() > layout::kernel_room) {
            std::fprintf(stderr, "pack-kernel: kernel %s grew beyond %u bytes while being read\n", kernel_path.c_str(),
                         layout::kernel_room);
            return 1;
        }
        image::write_file_atomically(stream_path, image::pack_lzma_alone(kernel, settings));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pack-kernel: %s\n", e.what());
        return 1;
    }
    return 0;
}
