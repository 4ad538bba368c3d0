// Differential fuzzing of the LZMA1 decoder against liblzma's raw decoder.
// Input: properties byte, 4-byte little-endian unpacked size, then LZMA1 data.
// Every buffer is an exact-size heap block, so the sanitiser sees any access
// past the input, the output or the probability workspace.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "boot/lzma_decode.h"

namespace {

// Largest output size tried, 262144 bytes. It bounds the two output blocks allocated for each
// input.
constexpr uint32_t max_output = 1u << 18;

struct split {
    uint32_t lc, lp, pb;
};

// Whether liblzma decodes the data completely: exactly `size` bytes, no end
// marker, no error.
bool liblzma_decode(split p, const uint8_t* in, size_t in_len, uint8_t* out, uint32_t size) {
    lzma_options_lzma options{};
    // A dictionary at least as large as the output lets a match reach back to the first byte
    // written, so liblzma refuses no distance merely for a small window. Small sizes are raised to
    // the library's minimum.
    options.dict_size = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : size;
    options.lc = p.lc;
    options.lp = p.lp;
    options.pb = p.pb;
    options.ext_flags = 0;
    // With the size given and ext_flags 0, liblzma stops after exactly this many bytes and takes
    // an end marker as an error.
    lzma_set_ext_size(options, size);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
    strm.next_in = in;
    strm.avail_in = in_len;
    strm.next_out = out;
    strm.avail_out = size;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const bool done = ret == LZMA_STREAM_END && strm.total_out == size;
    lzma_end(&strm);
    return done;
}

// Seeds for an empty corpus: a few real streams, so that the run starts from
// data that decodes and mutates from there.
void write_seeds(const std::filesystem::path& dir) {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i)
        text += "decoder " + std::to_string(i * 7919 % 1000) + (i % 5 ? " kernel " : " loader\n");
    const uint8_t properties[] = {0x5D, 0x6D, 0x00, 0x09, 0x2D};  // all with lc + lp <= 4
    int index = 0;
    for (uint8_t prop : properties) {
        // The properties byte is (pb * 5 + lp) * 9 + lc. For 0x6D, which is 109: lc = 109 % 9 = 1,
        // lp = 19 / 9 = 2, pb = 109 / 45 = 2.
        const uint32_t lc = prop % 9, lp = (prop % 45) / 9, pb = prop / 45;
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 1);
        options.lc = lc;
        options.lp = lp;
        options.pb = pb;
        options.ext_flags = 0;
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        const size_t len = 500 + 1500 * static_cast<size_t>(index);
        std::vector<uint8_t> out(len + 1024);
        size_t out_pos = 0;
        if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(text.data()), len, out.data(),
                                   &out_pos, out.size()) != LZMA_OK)
            continue;
        // Same layout as a fuzz input: properties byte, then the size in little-endian order. The
        // lengths used stay below 65536, so the upper two size bytes are zero.
        std::vector<uint8_t> seed{prop, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 0, 0};
        seed.insert(seed.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(out_pos));
        std::ofstream(dir / ("seed-" + std::to_string(index++)), std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
}

}  // namespace

// libFuzzer calls this before it reads the corpus. Arguments without a leading dash are taken as
// corpus paths, and only an existing, empty directory gets seeds, so a corpus already collected is
// not touched.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        const char* arg = (*argv)[i];
        std::error_code ec;
        if (arg[0] != '-' && std::filesystem::is_directory(arg, ec) && std::filesystem::is_empty(arg, ec))
            write_seeds(arg);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // 225 is 9 * 5 * 5, so a lower byte gives lc up to 8 and lp and pb up to 4. The highest, 224,
    // gives 8, 4 and 4.
    if (size < 5 || data[0] >= 225) return 0;
    const split p{data[0] % 9u, (data[0] % 45u) / 9u, data[0] / 45u};
    // The remainder keeps any 32-bit value in 0 to max_output inclusive, so no input is wasted on
    // a huge size. Bytes 01 00 04 00 read as 262145 and become 0.
    const uint32_t out_size =
        (data[1] | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24) % (max_output + 1);
    const size_t in_len = size - 5;

    std::unique_ptr<uint8_t[]> in(new uint8_t[in_len]);
    if (in_len != 0) std::memcpy(in.get(), data + 5, in_len);
    std::unique_ptr<uint8_t[]> out(new uint8_t[out_size]);
    std::unique_ptr<uint32_t[]> probs(new uint32_t[lzma_probability_count(p.lc, p.lp)]);

    // The workspace is set up afresh for each input, so a crash can be reproduced from its input
    // alone.
    lzma_init_probabilities(probs.get(), p.lc, p.lp);
    const bool ok = lzma_decode(probs.get(), p.lc, p.lp, p.pb, in.get(), static_cast<uint32_t>(in_len), out.get(),
                                out_size);

    // liblzma accepts only lc + lp up to 4. Other inputs still run our decoder for the sanitiser,
    // without a comparison.
    if (p.lc + p.lp <= 4) {
        std::unique_ptr<uint8_t[]> reference(new uint8_t[out_size]);
        // The check goes one way: a stream that liblzma rejects is not compared, whatever our
        // decoder returned.
        if (liblzma_decode(p, in.get(), in_len, reference.get(), out_size)) {
            if (!ok) {
                std::fprintf(stderr, "liblzma decodes the stream, ours reports a data error\n");
                std::abort();
            }
            if (out_size != 0 && std::memcmp(out.get(), reference.get(), out_size) != 0) {
                std::fprintf(stderr, "outputs differ\n");
                std::abort();
            }
        }
    }
    return 0;
}
