// Fault injection on the emulated board: damaged variants of a good LZMA-alone
// stream, each linked behind the loader, booted in checking mode and judged
// against what the loader may do with it. Shared by the fixed-seed test and
// the fault-campaign program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace faults {

using e2e::bytes;

// How the loader's console run ended.
enum class ending { success, bad_properties, too_large, data_error, unrecognised };
const char* ending_label(ending e);

// How a variant was made from the good stream.
enum class damage {
    none,
    bit_flips,         // a few bits of the LZMA data
    byte_overwrites,   // scattered bytes or one run of the LZMA data
    truncation,        // the stream cut short, header kept
    properties,        // another properties byte
    unpacked_size,     // another low half of the size field
    high_size,         // non-zero high half, low half kept
    dictionary,        // another dictionary size
    trailing_garbage,  // bytes appended after the stream
};
const char* damage_label(damage d);

struct variant {
    damage kind = damage::none;
    std::string description;  // enough to make it again by hand
    bytes stream;
};

// A real packed kernel: the first 300 KiB of the cross toolchain's MIPS libc
// (real executable code and data), or deterministic sample data where that
// library is missing.
struct payload {
    std::string source;
    bytes kernel;
    bytes stream;  // packed by the build's own packer
};
const payload& default_payload();

// Variant `index` of campaign `seed`: the same pair always gives the same
// variant, whatever ran before it, so any one can be replayed alone.
variant random_variant(const bytes& good, uint64_t seed, uint64_t index);

// Every one of the 256 properties bytes.
std::vector<variant> properties_sweep(const bytes& good);

// The good stream with its size field set to size (all eight bytes).
variant with_size(const bytes& good, uint64_t size);

// What the loader must do with a stream, worked out on the host with the
// loader's own decoder built for the host over a copy of the board's RAM at
// the load address. The board run is compared with it byte for byte, so any
// difference of the target build (compiler, endianness, in-place stream,
// linked layout) from the host build shows.
struct expectation {
    ending end = ending::unrecognised;
    bool decodes = false;  // properties valid and size within the room
    uint32_t lc = 0, lp = 0;
    uint32_t unpacked_size = 0;
    bytes output;  // the kernel range after the loader, when it decodes
};

// Links one boot image per stream length and patches the stream bytes of
// another stream of the same length into a copy of it: the loader's layout
// depends only on the stream's length, never on its bytes, so the link is the
// same. Thread-safe.
class image_maker {
public:
    explicit image_maker(const bytes& good);
    ~image_maker();
    std::shared_ptr<const e2e::boot_image> image_for(const bytes& stream);
    unsigned links() const { return links_; }

private:
    std::shared_ptr<const e2e::boot_image> link(const bytes& stream);
    std::mutex mutex_;
    std::shared_ptr<const e2e::boot_image> good_;
    std::map<size_t, std::shared_ptr<const e2e::boot_image>> by_length_;
    std::string scratch_;
    unsigned counter_ = 0;
    unsigned links_ = 0;
};

struct verdict {
    ending end = ending::unrecognised;
    ending expected = ending::unrecognised;
    std::vector<std::string> violations;  // empty: every check held
    uint64_t instructions = 0;
    uint64_t budget = 0;
};

// Instructions allowed for a boot of this stream. See the definition.
uint64_t instruction_budget(const bytes& stream);

// Boots the variant's image from the board's load address in checking mode and
// checks the ending, the transcript, the unpacked bytes, every store and the
// loads outside the loader's regions, the UART accesses and the budget.
verdict boot_and_check(const bytes& stream, image_maker& images);

// Runs check on each index in [0, count) over `threads` threads and reports
// each result to `done` (called under a lock, in completion order).
void run_parallel(uint64_t count, unsigned threads, const std::function<verdict(uint64_t)>& check,
                  const std::function<void(uint64_t, const verdict&)>& done);

}  // namespace faults
