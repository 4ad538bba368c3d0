// Boots many damaged variants of a real packed kernel on the emulated board
// and prints the tally of endings and of violations.
//   fault-campaign [--seed S] [--first I] [--count N] [--threads T] [--list]
// Variant I of seed S is always the same, so `--first I --count 1 --list`
// replays one variant alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "fault_injection.h"

using namespace faults;

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: fault-campaign [--seed S] [--first I] [--count N] [--threads T] [--list]\n";
    std::exit(2);
}

std::string category(const std::string& violation) { return violation.substr(0, violation.find(':')); }

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1, first = 0, count = 1000;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        auto value = [&]() -> uint64_t {
            if (i + 1 >= argc) usage();
            char* end = nullptr;
            const uint64_t v = std::strtoull(argv[++i], &end, 0);
            if (!end || *end) usage();
            return v;
        };
        if (!std::strcmp(argv[i], "--seed")) seed = value();
        else if (!std::strcmp(argv[i], "--first")) first = value();
        else if (!std::strcmp(argv[i], "--count")) count = value();
        else if (!std::strcmp(argv[i], "--threads")) threads = static_cast<unsigned>(value());
        else if (!std::strcmp(argv[i], "--list")) list = true;
        else usage();
    }

    const auto started = std::chrono::steady_clock::now();
    const payload& kernel = default_payload();
    std::cout << "payload: " << kernel.source << "; stream of " << kernel.stream.size() << " bytes\n"
              << "seed " << seed << ", variants " << first << " to " << first + count - 1 << ", " << threads
              << " threads\n"
              << std::flush;
    image_maker images(kernel.stream);

    std::map<damage, std::map<ending, uint64_t>> endings;
    std::map<std::string, uint64_t> violations;
    uint64_t bad_variants = 0, done = 0;
    double worst_share = 0;  // of the instruction budget
    run_parallel(
        count, threads,
        [&](uint64_t i) { return boot_and_check(random_variant(kernel.stream, seed, first + i).stream, images); },
        [&](uint64_t i, const verdict& r) {
            const variant v = random_variant(kernel.stream, seed, first + i);
            ++endings[v.kind][r.end];
            worst_share = std::max(worst_share, double(r.instructions) / double(r.budget));
            if (list || !r.violations.empty()) {
                std::cout << "variant " << first + i << " [" << damage_label(v.kind) << ": " << v.description
                          << "]: " << ending_label(r.end) << ", " << r.instructions << " instructions\n";
            }
            if (!r.violations.empty()) {
                ++bad_variants;
                for (const auto& what : r.violations) {
                    ++violations[category(what)];
                    std::cout << "    " << what << "\n";
                }
            }
            if (++done % 500 == 0) std::cerr << done << " of " << count << " done\n";
        });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const ending kinds[] = {ending::success, ending::bad_properties, ending::too_large, ending::data_error,
                            ending::unrecognised};
    std::printf("\n%-18s", "damage");
    for (ending e : kinds) std::printf(" %14s", ending_label(e));
    std::printf(" %8s\n", "total");
    std::map<ending, uint64_t> totals;
    for (const auto& [kind, by_end] : endings) {
        std::printf("%-18s", damage_label(kind));
        uint64_t row = 0;
        for (ending e : kinds) {
            const uint64_t n = by_end.count(e) ? by_end.at(e) : 0;
            std::printf(" %14llu", static_cast<unsigned long long>(n));
            totals[e] += n;
            row += n;
        }
        std::printf(" %8llu\n", static_cast<unsigned long long>(row));
    }
    std::printf("%-18s", "all");
    for (ending e : kinds) std::printf(" %14llu", static_cast<unsigned long long>(totals[e]));
    std::printf(" %8llu\n\n", static_cast<unsigned long long>(count));
    std::printf("variants with a violation: %llu\n", static_cast<unsigned long long>(bad_variants));
    for (const auto& [what, n] : violations) std::printf("  %-40s %llu\n", what.c_str(), static_cast<unsigned long long>(n));
    std::printf("largest share of the instruction budget used: %.4f\n", worst_share);
    std::printf("images linked: %u; %.1f s, %.1f variants/s\n", images.links(), seconds, double(count) / seconds);
    return bad_variants ? 1 : 0;
}
