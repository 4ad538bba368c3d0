/*
 * Makes damaged copies of a packed kernel stream, boots each on the emulated board and collects
 * the rules that run broke. A variant's stream goes through image_maker to become a bootable
 * image; expect_for decodes the same bytes on the host to predict the ending and memory, and
 * boot_and_check holds the emulated run against that prediction. run_parallel spreads such checks
 * over threads, so image_maker locks its cache, while each check has its own board and
 * expectation. Stream offsets follow the LZMA-alone header: properties byte at 0, dictionary size
 * at 1 to 4, unpacked size at 5 to 12, data from 13.
 */
#include "fault_injection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "boot/lzma_decode.h"
#include "image/layout.h"

namespace fs = std::filesystem;

namespace faults {

namespace {

constexpr uint32_t load_addr = layout::load_addr;
constexpr uint32_t link_base = layout::link_base;
constexpr uint32_t room = layout::kernel_room;
constexpr uint32_t header = layout::lzma_header_size;
constexpr uint32_t kseg0 = 0x80000000u;

// Little-endian, and blind to the high half in bytes 9 to 12. The bytes 00 b0 04 00 give
// 0x0004b000, which is 307200 or 300 KiB.
uint32_t low_size(const bytes& s) {
    return uint32_t(s[5]) | uint32_t(s[6]) << 8 | uint32_t(s[7]) << 16 | uint32_t(s[8]) << 24;
}

void set_size(bytes& s, uint64_t size) {
    for (int i = 0; i < 8; ++i) s[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// The table is indexed by the enum's value, so its order must follow the enumerators of ending.
// There is no entry for unrecognised, which must not be passed in.
const std::string& tail_of(ending e) {
    static const std::string tails[] = {
        e2e::on_the_line("Decompressing kernel... done!\nStarting kernel at 80060000...\n\n"),
        e2e::on_the_line("Incorrect LZMA stream properties!\n\nSystem halted!\n"),
        e2e::on_the_line("Kernel too large to unpack below the loader!\n\nSystem halted!\n"),
        e2e::on_the_line("Decompressing kernel... failed, data error!\n\nSystem halted!\n"),
    };
    return tails[static_cast<int>(e)];
}

// The rest after the banner must equal one tail exactly, so output that is cut short or followed
// by anything more counts as unrecognised. A transcript shorter than the banner fails the first
// comparison and never reaches substr.
ending classify(const std::string& transcript) {
    static const std::string banner = e2e::banner_transcript();
    if (transcript.compare(0, banner.size(), banner) != 0) return ending::unrecognised;
    const std::string tail = transcript.substr(banner.size());
    for (ending e : {ending::success, ending::bad_properties, ending::too_large, ending::data_error})
        if (tail == tail_of(e)) return e;
    return ending::unrecognised;
}

// The properties byte is tested before the size, so a stream with both faults is expected to end
// in bad_properties. The stream must hold the whole header, or the data length passed to the
// decoder would wrap.
expectation expect_for(const bytes& stream, const e2e::boot_image& image) {
    expectation x;
    const uint8_t p = stream[0];
    x.unpacked_size = low_size(stream);
    // The byte packs pb * 45 + lp * 9 + lc, with lc up to 8 and lp and pb up to 4, so 224 is the
    // largest valid value. For 0x6d, or 109: lc = 109 % 9 = 1, lp = 19 / 9 = 2, pb = 109 / 45 = 2.
    if (p >= 225) {
        x.end = ending::bad_properties;
        return x;
    }
    // A size equal to the room still decodes; the first one refused is room + 1.
    if (x.unpacked_size > room) {
        x.end = ending::too_large;
        return x;
    }
    x.decodes = true;
    x.lc = p % 9;
    x.lp = (p % 45) / 9;
    const uint32_t pb = p / 45;
    // The board's RAM at the load address before unpacking: the loaded image,
    // then zeros.
    x.output.assign(x.unpacked_size, 0);
    // The loader's own bytes matter after a data error: whatever the decoder did not reach still
    // shows them, and the whole range is compared with the board. The minimum covers kernels
    // smaller than the loader image, down to size 0.
    std::copy_n(image.loader_bin.begin(), std::min<size_t>(image.loader_bin.size(), x.unpacked_size),
                x.output.begin());
    std::vector<uint32_t> probs(lzma_probability_count(x.lc, x.lp));
    lzma_init_probabilities(probs.data(), x.lc, x.lp);
    const bool ok = lzma_decode(probs.data(), x.lc, x.lp, pb, stream.data() + header,
                                static_cast<uint32_t>(stream.size() - header), x.output.data(), x.unpacked_size);
    // A failed decode keeps its partial output, because the board's partial output has to match it
    // too.
    x.end = ok ? ending::success : ending::data_error;
    return x;
}

std::string addresses(const std::vector<uint32_t>& list) {
    std::string out;
    for (uint32_t a : list) out += " " + hex(a);
    return out;
}

}  // namespace

const char* ending_label(ending e) {
    switch (e) {
    case ending::success: return "success";
    case ending::bad_properties: return "bad properties";
    case ending::too_large: return "too large";
    case ending::data_error: return "data error";
    case ending::unrecognised: return "unrecognised";
    }
    return "?";
}

const char* damage_label(damage d) {
    switch (d) {
    case damage::none: return "none";
    case damage::bit_flips: return "bit flips";
    case damage::byte_overwrites: return "byte overwrites";
    case damage::truncation: return "truncation";
    case damage::properties: return "properties byte";
    case damage::unpacked_size: return "unpacked size";
    case damage::high_size: return "high size half";
    case damage::dictionary: return "dictionary size";
    case damage::trailing_garbage: return "trailing garbage";
    }
    return "?";
}

const payload& default_payload() {
    static const payload p = [] {
        payload out;
        const fs::path libc = "/usr/mips-linux-gnu/lib/libc.so.6";
        constexpr size_t length = 300 * 1024;
        std::error_code ec;
        // On failure file_size returns the largest uintmax_t, which passes the length test, so the
        // error code has to be checked as well.
        if (fs::file_size(libc, ec) >= length && !ec) {
            out.kernel = e2e::read_file(libc);
            out.kernel.resize(length);
            out.source = "first 300 KiB of " + libc.string();
        } else {
            out.kernel = e2e::sample_data(length, 2024);
            out.source = "300 KiB of sample data (" + libc.string() + " is missing)";
        }
        out.stream = e2e::build_from_kernel(out.kernel).stream;
        return out;
    }();
    return p;
}

// The order and number of rng draws are part of what a seed means: adding, removing or moving one
// changes the variants that existing seeds replay. The good stream needs at least one byte after
// its header for the offsets to be valid.
variant random_variant(const bytes& good, uint64_t seed, uint64_t index) {
    std::seed_seq sequence{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index), uint32_t(index >> 32)};
    std::mt19937_64 rng(sequence);
    // Plain modulo rather than a standard distribution, whose results differ between library
    // implementations; the engine and seed_seq are fully specified, so a seed gives the same draws
    // everywhere. A bound of 0 returns 0 without drawing.
    auto below = [&](uint64_t n) { return n ? rng() % n : 0; };
    auto data_offset = [&] { return header + below(good.size() - header); };

    variant v;
    v.stream = good;
    std::ostringstream text;
    // Damage to the LZMA data is what the decoder must survive; the header
    // fields have few interesting values and get a smaller share.
    const uint64_t pick = below(100);
    // The limits are cumulative percentages: 30 for bit flips, 25 for overwrites, 15 for
    // truncation, 8 each for properties and unpacked size, 4 each for high size and dictionary,
    // and the last 6 for trailing garbage.
    if (pick < 30) {
        v.kind = damage::bit_flips;
        text << "flip bits (offset.bit):";
        for (uint64_t n = 1 + below(4); n; --n) {
            const uint64_t at = data_offset(), bit = below(8);
            // XOR means that drawing the same offset and bit twice restores the byte, so a variant
            // can come out equal to the good stream.
            v.stream[at] ^= static_cast<uint8_t>(1u << bit);
            text << " " << at << "." << bit;
        }
    } else if (pick < 55) {
        v.kind = damage::byte_overwrites;
        if (below(2)) {
            text << "overwrite bytes (offset=value):";
            for (uint64_t n = 1 + below(8); n; --n) {
                const uint64_t at = data_offset();
                v.stream[at] = static_cast<uint8_t>(rng());
                text << " " << at << "=" << hex(v.stream[at]);
            }
        } else {
            const uint64_t at = data_offset();
            // The run is clamped to the end of the stream: starting 3 bytes before it, at most 3
            // bytes are overwritten.
            const uint64_t len = std::min<uint64_t>(1 + below(64), good.size() - at);
            const int fill = static_cast<int>(below(3));  // 0x00, 0xff or random bytes
            for (uint64_t i = 0; i < len; ++i)
                v.stream[at + i] = fill == 0 ? 0x00 : fill == 1 ? 0xff : static_cast<uint8_t>(rng());
            text << "overwrite run of " << len << " bytes at " << at << " with "
                 << (fill == 0 ? "0x00" : fill == 1 ? "0xff" : "random bytes");
        }
    } else if (pick < 70) {
        v.kind = damage::truncation;
        // The loader requires the whole 13-byte header; a cut inside it is
        // outside what it supports. Short data gets a share of its own.
        const uint64_t keep = below(4) == 0 ? header + below(64) : header + below(good.size() - header);
        // The short branch keeps at most 13 + 63 = 76 bytes, so the good stream must be longer
        // than that for resize to cut and not pad with zeros.
        v.stream.resize(keep);
        text << "truncate to " << keep << " of " << good.size() << " bytes";
    } else if (pick < 78) {
        v.kind = damage::properties;
        v.stream[0] = static_cast<uint8_t>(rng());
        text << "properties byte " << int(v.stream[0]);
    } else if (pick < 86) {
        v.kind = damage::unpacked_size;
        const uint32_t real = low_size(good);
        uint64_t size = 0;
        // The cases sit on both sides of two limits, the real size and the room. Case 2 gives 1 to
        // real, case 4 real + 1 to room, case 7 room + 2 to 0xffffffff; case 4 relies on the real
        // size being below the room.
        switch (below(9)) {
        case 0: size = 0; break;
        case 1: size = 1; break;
        case 2: size = 1 + below(real); break;
        case 3: size = real + 1 + below(1 << 16); break;
        case 4: size = real + 1 + below(room - real); break;
        case 5: size = room; break;
        case 6: size = room + 1ull; break;
        case 7: size = room + 2 + below(0xffffffffull - room - 1); break;
        default: size = 0xffffffffull; break;
        }
        set_size(v.stream, size);  // high half zero
        text << "unpacked size " << hex(size);
    } else if (pick < 90) {
        v.kind = damage::high_size;
        // The range is 1 to 0xffffffff, so the high half is never zero. low_size ignores it, and
        // the expectation stays that of the undamaged stream.
        const uint32_t high = static_cast<uint32_t>(1 + below(0xffffffffull));
        for (int i = 0; i < 4; ++i) v.stream[9 + i] = static_cast<uint8_t>(high >> (8 * i));
        text << "high size half " << hex(high);
    } else if (pick < 94) {
        v.kind = damage::dictionary;
        // expect_for does not read these four bytes, so whatever the value, the board must behave
        // as it does for the good stream.
        const uint32_t dict = static_cast<uint32_t>(rng());
        for (int i = 0; i < 4; ++i) v.stream[1 + i] = static_cast<uint8_t>(dict >> (8 * i));
        text << "dictionary size " << hex(dict);
    } else {
        v.kind = damage::trailing_garbage;
        const uint64_t len = 1 + below(4096);
        for (uint64_t i = 0; i < len; ++i) v.stream.push_back(static_cast<uint8_t>(rng()));
        text << len << " random bytes appended";
    }
    v.description = text.str();
    return v;
}

std::vector<variant> properties_sweep(const bytes& good) {
    std::vector<variant> out;
    for (int p = 0; p < 256; ++p) {
        variant v{damage::properties, "properties byte " + std::to_string(p), good};
        v.stream[0] = static_cast<uint8_t>(p);
        out.push_back(std::move(v));
    }
    return out;
}

// The kind is only a label, chosen by whether the high half is non-zero. A size of all ones is
// thus labelled high_size although its low half changes as well.
variant with_size(const bytes& good, uint64_t size) {
    variant v{size >> 32 ? damage::high_size : damage::unpacked_size, "size field " + hex(size), good};
    set_size(v.stream, size);
    return v;
}

// ---- images ------------------------------------------------------------------

image_maker::image_maker(const bytes& good) {
    // The directory is named by process id alone and the numbering inside starts at 0 for each
    // maker, so one process should have one maker alive at a time. It must be set before link
    // runs.
    scratch_ = (fs::temp_directory_path() / ("faults-" + std::to_string(getpid()))).string();
    good_ = link(good);
}

image_maker::~image_maker() {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

// The lock covers only the choice of a directory number, so builds of different streams can run
// side by side. The constructor's link of the good stream is counted in links_ too.
std::shared_ptr<const e2e::boot_image> image_maker::link(const bytes& stream) {
    fs::path dir;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dir = fs::path(scratch_) / std::to_string(counter_++);
        ++links_;
    }
    auto image = std::make_shared<const e2e::boot_image>(e2e::build_from_stream_in(stream, dir));
    fs::remove_all(dir);
    return image;
}

std::shared_ptr<const e2e::boot_image> image_maker::image_for(const bytes& stream) {
    std::shared_ptr<const e2e::boot_image> base;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream.size() == good_->stream.size()) {
            base = good_;
        } else if (auto it = by_length_.find(stream.size()); it != by_length_.end()) {
            base = it->second;
        }
    }
    // Linking happens outside the lock, so two threads missing on the same length may both link.
    // That costs time only: the later image replaces the earlier in the map, and each thread goes
    // on with its own.
    if (!base) {
        base = link(stream);
        std::lock_guard<std::mutex> lock(mutex_);
        // Cut lengths rarely repeat; keep the cache small.
        if (by_length_.size() >= 32) by_length_.clear();
        // Clearing the map drops just its own references; an image still in use by a caller lives
        // on through that caller's pointer.
        by_length_[stream.size()] = base;
    }
    if (base->stream == stream) return base;

    // Same length, same link: only the stream's bytes in the image differ.
    auto image = std::make_shared<e2e::boot_image>(*base);
    // The stream is the last thing in the binary, so its offset is the difference of the sizes.
    // With a binary of 5000 bytes, a stream of 3000 and a segment at file offset 100, it starts at
    // 2000 in the binary and 2100 in the ELF file.
    const board::elf_segment segment = board::parse_elf(image->boot_elf);
    const size_t in_bin = image->loader_bin.size() - stream.size();
    const size_t in_elf = segment.file_offset + in_bin;
    // Checked before anything is written: the base image's own stream must be found at the
    // computed place, or the patch would overwrite other bytes of the ELF file.
    if (segment.file_size != image->loader_bin.size() ||
        !std::equal(base->stream.begin(), base->stream.end(), image->boot_elf.begin() + static_cast<long>(in_elf)))
        throw std::runtime_error("the stream is not where the image's layout puts it");
    // The ELF file, the flat binary and the stream field must change together. expect_for takes
    // the board's initial RAM from the binary, so a stale one would give a wrong prediction after
    // a data error.
    std::copy(stream.begin(), stream.end(), image->boot_elf.begin() + static_cast<long>(in_elf));
    std::copy(stream.begin(), stream.end(), image->loader_bin.begin() + static_cast<long>(in_bin));
    image->stream = stream;
    return image;
}

// ---- one boot ----------------------------------------------------------------

// The loader's cost grows with the bytes it unpacks (a literal is some nine
// bit decodes, a match copies at a few instructions a byte), the stream bytes
// it copies and reads, and the workspace entries it fills. The undamaged
// 300 KiB payload takes 27 M instructions in all, 88 per unpacked byte; no
// damage makes the decoder do more per byte. 1000 per unpacked byte and per
// stream byte, 10 per entry and 50 M for the fixed part is over ten times
// that, so only a loop that never ends runs out, and for this payload it is
// stopped after some 460 M instructions (under a minute of emulation).
uint64_t instruction_budget(const bytes& stream) {
    // Capped at the room because a larger size is refused before decoding. The 64-bit factors
    // below matter: 1000 times a size above about 4.29 million would overflow 32 bits.
    const uint32_t size = std::min(low_size(stream), room);
    const uint8_t p = stream[0];
    const uint64_t entries = p < 225 ? layout::workspace_entries(p % 9, (p % 45) / 9) : 0;
    return 50'000'000ull + 1000ull * size + 1000ull * stream.size() + 10 * entries;
}

// Checks go on after a violation, so one verdict can list several symptoms of a single failure.
verdict boot_and_check(const bytes& stream, image_maker& images) {
    const auto image = images.image_for(stream);
    const expectation x = expect_for(stream, *image);

    board::config cfg = e2e::config_for(*image);
    cfg.run_address = load_addr;
    // Turns on the access recording and the coherency model that the store, load and coherency
    // checks below draw on.
    cfg.checking = true;
    cfg.budget = instruction_budget(stream);
    board::machine m(cfg);
    const board::ending& end = m.run();

    verdict v;
    v.expected = x.end;
    v.budget = cfg.budget;
    v.instructions = m.instructions();
    v.end = classify(m.transcript());
    auto fail = [&](const std::string& what) { v.violations.push_back(what); };

    const uint32_t stream_start = image->symbol("stream_start");
    const uint32_t image_end = image->symbol("image_end");
    const uint32_t data_area = image->symbol("data_area_start");
    const uint32_t stack_top = image->symbol("stack_top");

    if (end.kind == board::ending_kind::error)
        fail("emulation error: " + end.message + " at pc " + hex(end.pc) + ", address " + hex(end.fault_address));
    if (end.kind == board::ending_kind::budget) fail("instruction budget " + std::to_string(cfg.budget) + " overrun");
    if (v.end == ending::unrecognised) fail("unrecognised transcript");
    // An unrecognised transcript was reported just above, so only a recognised but different
    // ending is added here.
    if (v.end != x.end && v.end != ending::unrecognised)
        fail(std::string("ending: ") + ending_label(v.end) + ", host decoder: " + ending_label(x.end));

    if (v.end == ending::success) {
        if (end.kind != board::ending_kind::kernel_entry || end.pc != load_addr)
            fail(std::string("success without the jump to the load address: ") + board::ending_name(end.kind));
    } else if (v.end != ending::unrecognised) {
        // The pc test after this one is a single unsigned comparison for both bounds: a pc 4 below
        // link_base gives 0xfffffffc, which is beyond any code length and so is caught as well.
        if (end.kind != board::ending_kind::halt) fail(std::string("failure ending in ") + board::ending_name(end.kind));
        else if (end.pc - link_base >= stream_start - link_base) fail("halt outside the loader's code at " + hex(end.pc));
    }

    // The unpacked bytes, also after a data error: what was written stays.
    if (x.decodes && (v.end == ending::success || v.end == ending::data_error) &&
        m.read(load_addr, x.unpacked_size) != x.output)
        fail("kernel bytes differ from the host decoder's");

    // Stores: the start-up copy, the data area and the stack, and once decoding
    // starts, the kernel range and the workspace.
    const uint32_t workspace_end = x.decodes ? stack_top + 4 * layout::workspace_entries(x.lc, x.lp) : stack_top;
    std::vector<board::address_range> allowed = {{link_base, data_area}, {data_area, stack_top}};
    // Permission follows the host's prediction, not the board's transcript, so a loader that
    // starts unpacking a stream it should refuse is caught by its stores.
    if (x.decodes) {
        allowed.push_back({load_addr, load_addr + x.unpacked_size});
        allowed.push_back({stack_top, workspace_end});
    }
    if (auto bad = m.stores_outside(allowed); !bad.empty()) fail("stores outside the loader's regions:" + addresses(bad));

    // Loads: nothing past the image end in the link range, nothing between the
    // kernel and the link address except the copy's source, nothing past the
    // workspace, nothing below the load address.
    const uint32_t copy_source_end = load_addr + (data_area - link_base);
    // The start-up copy reads the loader from the load address, and that source can reach further
    // than a small kernel. The larger of the two ends therefore begins the range where loads are
    // forbidden.
    const uint32_t kernel_end = load_addr + (x.decodes ? x.unpacked_size : 0);
    const uint32_t ram_end = kseg0 + cfg.ram_bytes;
    const board::named_range no_loads[] = {
        {"below the load address", {kseg0, load_addr}},
        {"between the kernel and the link address", {std::max(copy_source_end, kernel_end), link_base}},
        {"past the image end", {image_end, data_area}},
        {"past the workspace", {workspace_end, ram_end}},
    };
    // A range can be empty, for instance when the image end already falls on the start of the data
    // area; those are skipped.
    for (const auto& [name, r] : no_loads)
        if (r.begin < r.end)
            if (auto bad = m.loads_in(r); !bad.empty()) fail("loads " + name + ":" + addresses(bad));

    // Cache lines: the start-up copy's, then the kernel's on success only.
    auto lines = e2e::lines_over(link_base, data_area);
    if (v.end == ending::success) {
        auto kernel = e2e::lines_over(load_addr, load_addr + x.unpacked_size);
        lines.insert(lines.end(), kernel.begin(), kernel.end());
    }
    const auto ops = e2e::without_pc(m.cache_ops());
    // The comparison covers order and addresses as well as number, so equal counts in this message
    // mean that the operations themselves or their order differ.
    if (ops != lines) fail("cache operations: " + std::to_string(ops.size()) + ", expected " + std::to_string(lines.size()));
    if (!m.coherency_faults().empty()) fail("fetch of an incoherent line at " + hex(m.coherency_faults().front().pc));

    if (auto u = m.uart_violations(); !u.empty())
        fail("UART access of size " + std::to_string(u.front().size) + " at offset " + hex(u.front().offset));
    return v;
}

void run_parallel(uint64_t count, unsigned threads, const std::function<verdict(uint64_t)>& check,
                  const std::function<void(uint64_t, const verdict&)>& done) {
    std::atomic<uint64_t> next{0};
    std::mutex report;
    std::exception_ptr first_error;
    auto worker = [&] {
        // The atomic increment hands each index to one thread. check runs without the lock, and
        // only the call to done is serialised.
        for (uint64_t i; (i = next++) < count;) {
            try {
                verdict v = check(i);
                std::lock_guard<std::mutex> lock(report);
                done(i, v);
            } catch (...) {
                // The lock taken in the try block has been released by unwinding, so taking it
                // again here cannot deadlock, even when done itself threw.
                std::lock_guard<std::mutex> lock(report);
                if (!first_error) first_error = std::current_exception();
                // Stops further indices from being handed out; checks already running finish and
                // are still reported. Only the first exception is kept.
                next = count;
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(worker);
    // All threads must be joined before the rethrow, since destroying a joinable std::thread
    // terminates the program.
    for (auto& t : pool) t.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace faults
