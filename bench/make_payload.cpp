// Writes the benchmark payload (and optionally its packed stream) and prints
// how it was made and how well it packs.
#include <cstdio>
#include <fstream>

#include "bench/payload.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAYLOAD_FILE [STREAM_FILE]\n", argv[0]);
        return 2;
    }
    const auto plain = bench::make_payload();
    std::ofstream(argv[1], std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    const auto packed = bench::pack_like_the_image(plain);
    if (argc > 2)
        std::ofstream(argv[2], std::ios::binary)
            .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
    std::printf("%s\n", bench::payload_recipe().c_str());
    std::printf("%zu bytes, packed %zu bytes (lc 1, lp 2, pb 2, 8 MiB dictionary): ratio %.3f : 1\n", plain.size(),
                packed.size(), double(plain.size()) / double(packed.size()));
    return 0;
}
