// Decodes one kernel-like stream with our decoder, liblzma and the LZMA SDK
// 9.22 one-call decoder, interleaved round by round, and prints MB/s of output.
//
//   bench_lzma_decode [ROUNDS] [PAYLOAD_FILE STREAM_FILE]
//
// Without files the payload is built and packed here (make_bench_payload
// writes the same two files).
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "bench/payload.h"
#include "boot/lzma_decode.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t lc = 1, lp = 2, pb = 2;
constexpr uint32_t dict_size = 8u << 20;

bool ours(const bytes& stream, bytes& out) {
    static std::vector<uint32_t> probs(lzma_probability_count(lc, lp));
    lzma_init_probabilities(probs.data(), lc, lp);
    return lzma_decode(probs.data(), lc, lp, pb, stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                       static_cast<uint32_t>(out.size()));
}

bool liblzma(const bytes& stream, bytes& out) {
    lzma_options_lzma options{};
    options.dict_size = dict_size;
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.ext_flags = 0;
    lzma_set_ext_size(options, out.size());
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const bool ok = ret == LZMA_STREAM_END && strm.total_out == out.size();
    lzma_end(&strm);
    return ok;
}

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }

bool sdk(const bytes& stream, bytes& out) {
    const Byte props[LZMA_PROPS_SIZE] = {static_cast<Byte>((pb * 5 + lp) * 9 + lc), static_cast<Byte>(dict_size),
                                         static_cast<Byte>(dict_size >> 8), static_cast<Byte>(dict_size >> 16),
                                         static_cast<Byte>(dict_size >> 24)};
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    SizeT out_len = out.size();
    SizeT in_len = stream.size();
    ELzmaStatus status;
    const SRes res = LzmaDecode(out.data(), &out_len, stream.data(), &in_len, props, LZMA_PROPS_SIZE,
                                LZMA_FINISH_ANY, &status, &alloc);
    return res == SZ_OK && out_len == out.size();
}

bytes read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    return bytes(std::istreambuf_iterator<char>(f), {});
}

struct decoder {
    const char* name;
    bool (*run)(const bytes&, bytes&);
    std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    bytes plain, stream;
    if (argc > 3) {
        plain = read_file(argv[2]);
        stream = read_file(argv[3]);
    } else {
        std::printf("%s\n", bench::payload_recipe().c_str());
        plain = bench::make_payload();
        stream = bench::pack_like_the_image(plain);
    }
    std::printf("stream: %zu bytes -> %zu bytes, ratio %.3f : 1 (lc 1, lp 2, pb 2, 8 MiB dictionary, no end marker)\n",
                stream.size(), plain.size(), double(plain.size()) / double(stream.size()));

    decoder decoders[] = {{"ours", ours, {}}, {"liblzma", liblzma, {}}, {"LZMA SDK", sdk, {}}};
    bytes out(plain.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < 3; ++k) {
            decoder& d = decoders[(k + static_cast<size_t>(round)) % 3];  // rotate who goes first
            std::memset(out.data(), 0, out.size());
            const auto start = std::chrono::steady_clock::now();
            const bool ok = d.run(stream, out);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            if (!ok || out != plain) {
                std::fprintf(stderr, "%s: wrong result\n", d.name);
                return 1;
            }
            d.seconds.push_back(took.count());
        }
    }

    double best_other = 0, ours_rate = 0;
    for (auto& d : decoders) {
        std::sort(d.seconds.begin(), d.seconds.end());
        const double best = double(plain.size()) / 1e6 / d.seconds.front();
        const double median = double(plain.size()) / 1e6 / d.seconds[d.seconds.size() / 2];
        std::printf("%-9s best %7.1f MB/s   median %7.1f MB/s   (%d rounds)\n", d.name, best, median, rounds);
        if (d.run == ours)
            ours_rate = best;
        else
            best_other = std::max(best_other, best);
    }
    std::printf("ours / best other: %.3f\n", ours_rate / best_other);
    return 0;
}
