#include "image/lzma_pack.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace {

using image_test::le;

// Something like code: runs of repeated structure with random noise.
std::vector<uint8_t> sample_data(size_t size, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) {
        d[i] = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("\x27\xbd\xff\xe0\x8f\xbf"[i % 6]);
    }
    return d;
}

// liblzma's raw decoder with the exact size and no end marker allowed: it
// refuses a stream that has one, or that ends early or carries extra bytes.
std::vector<uint8_t> strict_unpack(const std::vector<uint8_t>& stream) {
    if (stream.size() < 13) throw std::runtime_error("no header");
    const uint8_t p = stream[0];
    lzma_options_lzma options{};
    options.lc = p % 9;
    options.lp = (p % 45) / 9;
    options.pb = p / 45;
    options.dict_size = static_cast<uint32_t>(le(stream, 1, 4));
    options.ext_flags = 0;
    const uint64_t size = le(stream, 5, 8);
    lzma_set_ext_size(options, size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) throw std::runtime_error("decoder refused the properties");
    std::vector<uint8_t> out(size + 1);  // one spare byte: overproduction would show
    strm.next_in = stream.data() + 13;
    strm.avail_in = stream.size() - 13;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    const size_t produced = out.size() - strm.avail_out;
    const size_t left = strm.avail_in;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("decoder error " + std::to_string(ret));
    if (left != 0) throw std::runtime_error(std::to_string(left) + " bytes follow the data");
    out.resize(produced);
    return out;
}

TEST(LzmaPack, HeaderOfTheDefaultSettings) {
    const auto kernel = sample_data(100000);
    const auto s = image::pack_lzma_alone(kernel);
    ASSERT_GT(s.size(), 13u);
    EXPECT_EQ(s[0], 0x6d);
    EXPECT_EQ(le(s, 1, 4), 0x00800000u);
    EXPECT_EQ(le(s, 5, 4), 100000u);
    EXPECT_EQ(le(s, 9, 4), 0u);
    EXPECT_LT(s.size(), kernel.size());
}

TEST(LzmaPack, ThisKernelsSizeInTheHeader) {
    // The header's size bytes for 19,856,050, byte by byte.
    std::vector<uint8_t> kernel(19856050, 0);
    const auto s = image::pack_lzma_alone(kernel);
    const std::vector<uint8_t> expected = {0x6d, 0x00, 0x00, 0x80, 0x00, 0xb2, 0xfa, 0x2e, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + 13), expected);
}

// Round trips with the strict decoder, over settings and sizes.
TEST(LzmaPack, RoundTrip) {
    struct row {
        uint32_t lc, lp, pb, dict;
        size_t size;
        uint8_t props;
    };
    const row rows[] = {
        {1, 2, 2, 8u << 20, 300000, 0x6d},
        {0, 0, 0, 8u << 20, 50000, 0},
        {3, 0, 2, 1u << 20, 50000, 93},
        {4, 0, 4, 8u << 20, 50000, 184},
        {0, 4, 4, 64u << 10, 50000, 216},
        {2, 2, 1, 4096, 70000, 65},
        {1, 2, 2, 8u << 20, 1, 0x6d},
        {1, 2, 2, 8u << 20, 0, 0x6d},  // an empty kernel is a valid stream of size 0
    };
    for (const row& r : rows) {
        SCOPED_TRACE("lc " + std::to_string(r.lc) + " lp " + std::to_string(r.lp) + " pb " + std::to_string(r.pb) +
                     " size " + std::to_string(r.size));
        const auto kernel = sample_data(r.size, static_cast<uint32_t>(r.size));
        const auto s = image::pack_lzma_alone(kernel, {r.lc, r.lp, r.pb, r.dict});
        EXPECT_EQ(s[0], r.props);
        EXPECT_EQ(le(s, 1, 4), r.dict);
        EXPECT_EQ(le(s, 5, 8), r.size);
        EXPECT_EQ(strict_unpack(s), kernel);
    }
}

// The strict decoder does tell an end marker from none: pack one with it and
// see the decoder refuse it, so that RoundTrip proves the packer writes none.
TEST(LzmaPack, StrictDecoderRefusesAnEndMarker) {
    const auto kernel = sample_data(1000);
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.lc = 1, options.lp = 2, options.pb = 2;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> stream = {0x6d, 0x00, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<uint8_t>(uint64_t{kernel.size()} >> (8 * i));
    std::vector<uint8_t> data(4096);
    size_t written = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, kernel.data(), kernel.size(), data.data(), &written, data.size()),
              LZMA_OK);
    stream.insert(stream.end(), data.begin(), data.begin() + written);
    EXPECT_THROW(strict_unpack(stream), std::runtime_error);
}

TEST(LzmaPack, RefusesSettingsTheEncoderCannotUse) {
    struct row {
        image::lzma_settings s;
        const char* message_part;
    };
    const row rows[] = {
        {{3, 2, 2, 8u << 20}, "lc + lp is 5 (lc 3, lp 2 (the default)), but the encoder (liblzma) allows at most 4"},
        {{5, 0, 2, 8u << 20}, "at most 4"},
        {{8, 4, 0, 8u << 20}, "at most 4"},
        {{0xffffffffu, 2, 2, 8u << 20}, "at most 4"},  // must not wrap around
        {{1, 2, 5, 8u << 20}, "pb is 5"},
        {{1, 2, 2, 4095}, "dictionary size 4095"},
        {{1, 2, 2, 0xffffffffu}, "dictionary size"},
    };
    for (const row& r : rows) {
        try {
            image::pack_lzma_alone(sample_data(10), r.s);
            ADD_FAILURE() << "accepted: " << r.message_part;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(r.message_part), std::string::npos) << e.what();
        }
    }
}

}  // namespace
