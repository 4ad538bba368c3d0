// Helpers for the decoder tests: reference encoders, test inputs, a run of the
// loader's unpacking step over guarded buffers, and a small item encoder that
// writes exact LZMA1 item sequences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lzma_test {

using bytes = std::vector<uint8_t>;

struct properties {
    uint32_t lc, lp, pb;
};

// Raw LZMA1 data (no header) from liblzma. Without an end marker the decoder
// must be told the size.
bytes liblzma_encode(const bytes& input, properties p, bool end_marker, uint32_t dict_size = 1u << 23,
                     uint32_t preset = 6);
// Raw LZMA1 data from the LZMA SDK encoder, which takes lc up to 8 and lp up to 4.
bytes sdk_encode(const bytes& input, properties p, bool end_marker, uint32_t dict_size = 1u << 23, int level = 5);

// Test inputs, deterministic.
bytes text_input(size_t size, uint32_t seed);
bytes binary_input(size_t size, uint32_t seed);  // structured: records, small numbers, repeats
bytes random_input(size_t size, uint32_t seed);  // incompressible
bytes file_prefix(const std::string& path, size_t max_size);  // empty if unreadable

// The loader's unpacking step run as boot_kernel runs it, over a workspace and
// an output that both carry guards. Checks that neither guard changed and
// that the stream words and unpacked_size are untouched.
struct unpack_result {
    bool ok;                   // unpack_kernel's outcome
    bytes output;              // the whole output area, unpacked_size bytes
    bool guards_intact;        // workspace and output guards, stream words
    bool workspace_pointer_set;
    std::vector<uint32_t> workspace;  // the N entries as left behind
};
inline constexpr uint8_t output_fill = 0xA5;  // output bytes not written keep this
unpack_result run_unpack(const bytes& data, properties p, uint32_t unpacked_size);

// Encodes chosen LZMA1 items with the decoder's probability model; nothing is
// checked, so invalid distances can be written too.
class item_encoder {
public:
    explicit item_encoder(properties p);
    void literal(uint8_t byte);
    void match(uint32_t distance, uint32_t len);  // distance counts 1 for the last byte
    void rep(uint32_t index, uint32_t len);       // index 0..3, len 2..273
    void short_rep();
    void end_marker();
    bytes finish();  // flushes; the encoder is then done
    // True when the last bit left the range below 2^24: the decoder then needs
    // the final byte of the stream for its closing normalisation.
    bool last_bit_left_normalisation() const { return pending_normalisation_; }
    const bytes& plain() const { return plain_; }  // what a decoder will produce

private:
    void bit(uint32_t& prob, uint32_t value);
    void direct_bits(uint32_t value, uint32_t count);
    void tree(uint32_t* probs, uint32_t bits, uint32_t value);
    void reverse_tree(uint32_t* probs, uint32_t bits, uint32_t value);
    void length(uint32_t* coder, uint32_t len, uint32_t pos_state);
    void distance(uint32_t zero_based, uint32_t len);
    void shift_low();
    void normalise();
    uint32_t pos_state() const;
    void copy_plain(uint32_t distance, uint32_t len);

    properties p_;
    std::vector<uint32_t> probs_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bool pending_normalisation_ = false;
    bytes out_;
    bytes plain_;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
};

}  // namespace lzma_test
