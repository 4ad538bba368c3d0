// The packer's options, shared by pack-kernel and build-image so that both
// take the same names, ranges and defaults.
#pragma once

#include <string>

#include "cli/cli.h"
#include "image/lzma_pack.h"

namespace image {

inline void add_pack_options(CLI::App& app, lzma_settings& s) {
    const std::string limit = "the encoder (liblzma) allows at most " + std::to_string(max_lc_plus_lp) +
                              " for lc + lp; lc is 1 and lp is 2 unless given";
    cli::add_number(app, "--lc", s.lc, 0, max_lc_plus_lp, "literal context bits", limit);
    cli::add_number(app, "--lp", s.lp, 0, max_lc_plus_lp, "literal position bits", limit);
    cli::add_number(app, "--pb", s.pb, 0, max_pb, "position bits");
    cli::add_number(app, "--dict", s.dict_size, min_dict_size, max_dict_size,
                    "dictionary size in bytes, written to the header (the loader does not need it)");
}

}  // namespace image
