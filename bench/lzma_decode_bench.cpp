// Decodes one stream with our decoder, liblzma and the LZMA SDK 9.22 one-call
// decoder, interleaved round by round on one pinned CPU, and prints the median
// MB/s of output of each. The stream is the payload (a kernel file, or the
// synthetic payload when none is given) packed as the image packs a kernel.
#include <lzma.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "LzmaDec.h"
#include "bench/bench_cli.h"
#include "cli/cli.h"
#include "bench/payload.h"
#include "boot/lzma_decode.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t lc = 1, lp = 2, pb = 2;
constexpr uint32_t dict_size = 8u << 20;

bool ours(const bytes& stream, bytes& out) {
    // The table is allocated once, in the first timed call, but initialised in each one, since
    // decoding adapts the probabilities. The initialisation belongs to the measured time, as the
    // other two decoders also set up their state on each call.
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
    // The stream carries no end marker, so liblzma has to be told the unpacked size. That lets the
    // single lzma_code call below report LZMA_STREAM_END when the output is complete.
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
    // Builds the five property bytes of an LZMA header: (2 * 5 + 2) * 9 + 1 = 109 for pb, lp and
    // lc, then the dictionary size in little-endian order, 00 00 80 00 for 8 MiB.
    const Byte props[LZMA_PROPS_SIZE] = {static_cast<Byte>((pb * 5 + lp) * 9 + lc), static_cast<Byte>(dict_size),
                                         static_cast<Byte>(dict_size >> 8), static_cast<Byte>(dict_size >> 16),
                                         static_cast<Byte>(dict_size >> 24)};
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    SizeT out_len = out.size();
    SizeT in_len = stream.size();
    ELzmaStatus status;
    const SRes res = LzmaDecode(out.data(), &out_len, stream.data(), &in_len, props, LZMA_PROPS_SIZE,
                                LZMA_FINISH_ANY, &status, &alloc);
    // LZMA_FINISH_ANY also accepts output that stops short, so the written length has to be
    // compared as well as the result code.
    return res == SZ_OK && out_len == out.size();
}

// Keeps this process on one CPU, so that every round runs on the same core.
void pin_to_cpu(uint32_t cpu) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("cannot read the CPU affinity");
    // The bound is tested first so that CPU_ISSET is not asked about a number beyond the set.
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
        throw std::runtime_error("CPU " + std::to_string(cpu) + " is not available to this process; give another --cpu");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
}

// Falls back to 0 when the affinity cannot be read; pin_to_cpu reads it again and reports the
// failure, so no error is raised here.
uint32_t first_allowed_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) return cpu;
    return 0;
}

// Takes a copy because sorting reorders the values, which must not be empty. An odd count gives
// the middle value; for 1, 2, 4, 9 the result is (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct decoder {
    const char* name;
    bool (*run)(const bytes&, bytes&);
    std::vector<double> seconds;
};

int measure(const std::string& kernel, uint32_t rounds, uint32_t cpu) {
    pin_to_cpu(cpu);
    const bench::payload_file payload = bench::load_payload(kernel);
    const bytes& plain = payload.bytes;
    bench::show_step("packing the payload");
    const bytes stream = bench::pack_like_the_image(plain);
    std::printf("%s\n%s\n", payload.note.c_str(), bench::describe(payload).c_str());
    std::printf("stream: %zu bytes -> %zu bytes, ratio %.3f : 1 (lc 1, lp 2, pb 2, 8 MiB dictionary, no end marker)\n",
                stream.size(), plain.size(), double(plain.size()) / double(stream.size()));
    std::printf("%u interleaved rounds on CPU %u; figures are MB/s of output (1 MB = 10^6 bytes)\n", rounds, cpu);

    decoder decoders[] = {{"ours", ours, {}}, {"liblzma", liblzma, {}}, {"LZMA SDK", sdk, {}}};
    bytes out(plain.size());
    for (uint32_t round = 0; round < rounds; ++round) {
        if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\r  round %u of %u", round + 1, rounds);
        for (size_t k = 0; k < 3; ++k) {
            // Round 0 runs decoders 0, 1, 2 and round 1 runs 1, 2, 0, so a drift in clock speed or
            // a warm cache does not favour the same one each time.
            decoder& d = decoders[(k + round) % 3];  // rotate who goes first
            // Wipes the previous decoder's output, which would otherwise let a decoder that wrote
            // nothing pass the comparison. It also touches the whole buffer before the clock
            // starts.
            std::memset(out.data(), 0, out.size());
            const auto start = std::chrono::steady_clock::now();
            const bool ok = d.run(stream, out);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            // The comparison comes after the clock has been read, so it adds nothing to the
            // figures. One wrong round ends the whole measurement, since a rate for bad output
            // means nothing.
            if (!ok || out != plain) throw std::runtime_error(std::string(d.name) + " decoded the stream wrongly");
            d.seconds.push_back(took.count());
        }
    }
    if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\r%*s\r", 30, "");

    double best_other = 0, ours_rate = 0;
    const char* best_other_name = "";
    for (auto& d : decoders) {
        // The rate is taken from the median time, so a few rounds disturbed by other work hardly
        // move it. The fastest round is printed beside it for comparison.
        const double rate = double(plain.size()) / 1e6 / median(d.seconds);
        const double fastest = double(plain.size()) / 1e6 / *std::min_element(d.seconds.begin(), d.seconds.end());
        std::printf("%-9s median %7.1f MB/s   (fastest round %7.1f)\n", d.name, rate, fastest);
        // The function pointer, not the printed name, tells our decoder from the rest, so labels
        // can change freely.
        if (d.run == ours) {
            ours_rate = rate;
        } else if (rate > best_other) {
            best_other = rate;
            best_other_name = d.name;
        }
    }
    std::printf("median ratio ours / best other (%s): %.3f\n", best_other_name, ours_rate / best_other);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Host MB/s of our decoder, liblzma and the LZMA SDK 9.22 on one stream: medians of interleaved "
                 "rounds on one pinned CPU.",
                 "bench_lzma_decode");
    std::string kernel;
    uint32_t rounds = 11;
    // Worked out before parsing, so that it stands as the default when --cpu is not given.
    uint32_t cpu = first_allowed_cpu();
    app.add_option("KERNEL", kernel, "kernel file to measure (default: the synthetic payload)");
    cli::add_number(app, "--rounds", rounds, 1, 1000, "rounds per decoder");
    cli::add_number(app, "--cpu", cpu, 0, CPU_SETSIZE - 1, "CPU to pin to (default: the first one allowed)");
    return bench::run_tool(app, argc, argv, [&] { return measure(kernel, rounds, cpu); });
}
