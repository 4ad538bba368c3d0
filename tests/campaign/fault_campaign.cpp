// Boots many damaged variants of a real packed kernel on the emulated board
// and prints the tally of endings and of violations.
//   fault-campaign [--seed S] [--first I] [--count N] [--threads T] [--list]
// Variant I of seed S is always the same, so `--first I --count 1 --list`
// replays one variant alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "cli/cli.h"
#include "fault_injection.h"

using namespace faults;

namespace {

constexpr uint64_t max_count = 100'000'000;  // weeks of boards at a few hundred variants a second
constexpr int exit_bad_usage = 2;
constexpr int exit_cannot_run = 3;

std::string category(const std::string& violation) { return violation.substr(0, violation.find(':')); }

int run(int argc, char** argv) {
    CLI::App app("Boots damaged variants of a real packed kernel on the emulated board and prints the tally of "
                 "endings and of violations. Variant I of seed S is always the same, so --first I --count 1 --list "
                 "replays one variant alone.",
                 "fault-campaign");
    app.footer("Exit status: 0 every variant ended as the loader must; 1 some variant broke a check (each is "
               "listed); 2 bad usage; 3 the campaign could not run.");
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned max_threads = std::min(256u, 4 * hardware);
    uint64_t seed = 1, first = 0, count = 1000;
    unsigned threads = hardware;
    bool list = false;
    cli::add_number(app, "--seed", seed, 0, UINT64_MAX, "the campaign's seed");
    cli::add_number(app, "--first", first, 0, UINT64_MAX, "index of the first variant");
    cli::add_count(app, "--count", count, 1, max_count, "number of variants");
    cli::add_count(app, "--threads", threads, 1, max_threads, "boards run at once (at most 4 per hardware thread)");
    app.add_flag("--list", list, "print every variant, not only those that break a check");
    if (const auto status = cli::parse(app, argc, argv)) return *status;
    if (first > UINT64_MAX - (count - 1)) {
        std::fprintf(stderr,
                     "fault-campaign: --first %llu with --count %llu runs past the last variant index %llu: give a "
                     "smaller --first or --count\n",
                     static_cast<unsigned long long>(first), static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(UINT64_MAX));
        return exit_bad_usage;
    }
    threads = unsigned(std::min<uint64_t>(threads, count));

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

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "fault-campaign: the campaign could not run: %s\n", e.what());
        return exit_cannot_run;
    } catch (...) {
        std::fflush(stdout);
        std::fprintf(stderr, "fault-campaign: the campaign could not run\n");
        return exit_cannot_run;
    }
}
