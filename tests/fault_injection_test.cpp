// Damaged streams behind the loader on the emulated board: every one must end
// in one of the loader's four endings, agree with the host build of its
// decoder, and touch nothing outside the loader's regions.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "fault_injection.h"

using namespace faults;

namespace {

unsigned test_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

std::string report(const variant& v, const verdict& r) {
    std::string text = std::string(damage_label(v.kind)) + " (" + v.description + "): " + ending_label(r.end);
    for (const auto& what : r.violations) text += "\n    " + what;
    return text;
}

// Boots every variant; returns the endings seen and fails on any violation.
std::map<ending, unsigned> boot_all(const std::vector<variant>& variants, image_maker& images) {
    std::map<ending, unsigned> tally;
    std::vector<std::string> failures;
    run_parallel(
        variants.size(), test_threads(), [&](uint64_t i) { return boot_and_check(variants[i].stream, images); },
        [&](uint64_t i, const verdict& r) {
            ++tally[r.end];
            if (!r.violations.empty()) failures.push_back(report(variants[i], r));
        });
    for (const auto& f : failures) ADD_FAILURE() << f;
    return tally;
}

}  // namespace

TEST(FaultInjection, EveryPropertiesByte) {
    const payload& kernel = default_payload();
    image_maker images(kernel.stream);
    const auto variants = properties_sweep(kernel.stream);
    const auto tally = boot_all(variants, images);
    EXPECT_EQ(tally.at(ending::bad_properties), 31u);  // 225 to 255
    EXPECT_GE(tally.at(ending::success), 1u);           // at least the real one
    EXPECT_EQ(images.links(), 1u);
}

TEST(FaultInjection, SizeFieldEdges) {
    const payload& kernel = default_payload();
    const uint64_t real = kernel.kernel.size();
    const uint64_t room = layout::kernel_room;
    struct size_case {
        uint64_t size;
        ending expected;
    };
    // Without an end marker, a size well above the real one runs the input dry.
    const size_case cases[] = {
        {0, ending::success},
        {1, ending::success},
        {33, ending::success},
        {real / 2, ending::success},
        {real - 1, ending::success},
        {real, ending::success},
        {real + 1000, ending::data_error},
        {room - 1, ending::data_error},
        {room, ending::data_error},
        {room + 1, ending::too_large},
        {0x80000000, ending::too_large},
        {0xffffffff, ending::too_large},
        {1ull << 32 | real, ending::success},  // the high half is never looked at
        {0xffffffffull << 32 | real, ending::success},
        {~0ull, ending::too_large},  // the unstated-size marker
    };
    image_maker images(kernel.stream);
    std::vector<variant> variants;
    for (const auto& c : cases) variants.push_back(with_size(kernel.stream, c.size));
    std::vector<ending> seen(variants.size(), ending::unrecognised);
    std::vector<std::string> failures;
    run_parallel(
        variants.size(), test_threads(), [&](uint64_t i) { return boot_and_check(variants[i].stream, images); },
        [&](uint64_t i, const verdict& r) {
            seen[i] = r.end;
            if (!r.violations.empty()) failures.push_back(report(variants[i], r));
        });
    for (const auto& f : failures) ADD_FAILURE() << f;
    for (size_t i = 0; i < variants.size(); ++i)
        EXPECT_EQ(ending_label(seen[i]), std::string(ending_label(cases[i].expected))) << variants[i].description;
}

TEST(FaultInjection, RandomDamageWithAFixedSeed) {
    const payload& kernel = default_payload();
    std::cout << "payload: " << kernel.source << ", stream of " << kernel.stream.size() << " bytes\n";
    image_maker images(kernel.stream);
    std::vector<variant> variants;
    for (uint64_t i = 0; i < 400; ++i) variants.push_back(random_variant(kernel.stream, 20270101, i));
    const auto tally = boot_all(variants, images);
    for (const auto& [end, count] : tally) std::cout << ending_label(end) << ": " << count << "\n";
    // A mix this size reaches every ending; if not, the generator broke.
    for (ending e : {ending::success, ending::bad_properties, ending::too_large, ending::data_error})
        EXPECT_GT(tally.count(e), 0u) << ending_label(e);
}

TEST(FaultInjection, EmptyKernelBootsToSuccess) {
    const bytes stream = e2e::build_from_kernel({}).stream;
    image_maker images(stream);
    const verdict r = boot_and_check(stream, images);
    EXPECT_EQ(r.end, ending::success);
    for (const auto& what : r.violations) ADD_FAILURE() << what;
}
