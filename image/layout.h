// Memory layout of the boot image: the build constants as typed values and the
// arithmetic that places everything from the image end upward. Host tools and
// tests use it; the loader itself takes these addresses from the link.
#pragma once

#include <cstdint>

#include "build_config.h"

namespace layout {

inline constexpr uint32_t link_base = IMAGE_LINK_BASE;
inline constexpr uint32_t load_addr = KERNEL_LOAD_ADDR;
inline constexpr uint32_t uart_base = UART_BASE;
inline constexpr uint32_t stack_size = LOADER_STACK_SIZE;
inline constexpr uint32_t cache_line = CACHE_LINE_SIZE;
inline constexpr uint32_t flash_partition_size = FLASH_PARTITION_SIZE;
inline constexpr uint32_t data_area_align = DATA_AREA_ALIGN;
inline constexpr uint32_t data_area_size = 32;

// Room for the unpacked kernel: it must end at or below the link address.
inline constexpr uint32_t kernel_room = link_base - load_addr;

inline constexpr uint32_t lzma_header_size = 13;

static_assert(link_base > load_addr, "link address must lie above the load address");
static_assert((cache_line & (cache_line - 1)) == 0, "cache line size must be a power of two");
static_assert(data_area_align % cache_line == 0, "the start-up cache loop must cover every copied byte");
static_assert(stack_size % 4 == 0 && stack_size >= 16, "stack size must be a multiple of 4");

constexpr uint32_t align_up(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Entries of the probability workspace for literal context bits lc and literal
// position bits lp: the fixed models plus 768 for each literal coder.
constexpr uint32_t workspace_entries(uint32_t lc, uint32_t lp) {
    return 1846u + (768u << (lc + lp));
}

struct image_layout {
    uint32_t stream_start;     // end of read-only data, raised to a multiple of 4
    uint32_t image_end;        // one past the stream's last byte
    uint32_t data_area_start;  // first multiple of data_area_align at or past image_end
    uint32_t stack_bottom;
    uint32_t stack_top;        // also the workspace start
    uint32_t first_stack_pointer;
    uint32_t image_size;       // S, bytes of the raw loader image
};

// code_and_rodata: bytes of code and read-only data, already a multiple of 4.
constexpr image_layout layout_for(uint32_t code_and_rodata, uint32_t stream_length) {
    image_layout l{};
    l.stream_start = link_base + code_and_rodata;
    l.image_end = l.stream_start + stream_length;
    l.data_area_start = align_up(l.image_end, data_area_align);
    l.stack_bottom = l.data_area_start + data_area_size;
    l.stack_top = l.stack_bottom + stack_size;
    l.first_stack_pointer = l.stack_top - 16;
    l.image_size = l.image_end - link_base;
    return l;
}

// The start-up code copies the loaded image (up to the data-area start) to the
// link address word by word, upward, without testing for overlap: a copied
// range that partly overlaps the link range overwrites words before they are
// copied, or the code that is copying. Running at the link address needs no copy.
constexpr bool copy_overwrites_itself(uint64_t run_address, uint64_t link, uint64_t copied_bytes) {
    return run_address != link && run_address < link + copied_bytes && link < run_address + copied_bytes;
}

constexpr uint32_t workspace_end(const image_layout& l, uint32_t lc, uint32_t lp) {
    return l.stack_top + 4 * workspace_entries(lc, lp);
}

}  // namespace layout
