#include "boot/boot.h"

#include "boot/lzma_decode.h"
#include "boot/stream_header.h"
#include "console/console.h"
#include "image/data_area.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kernel_room = IMAGE_LINK_BASE - KERNEL_LOAD_ADDR;
constexpr uintptr_t line_mask = ~static_cast<uintptr_t>(CACHE_LINE_SIZE - 1);

// Writes back and drops every line holding a byte of [base, base + size), so
// that instruction fetch sees the unpacked kernel. No `sync` follows: the
// hand-off is a plain jump right after the last message. Size 0 touches nothing.
void make_kernel_coherent(uintptr_t base, uint32_t size) {
    if (size == 0) return;
    uintptr_t line = base & line_mask;
    const uintptr_t last = (base + size - 1) & line_mask;
    for (;;) {
        platform::cache_writeback_invalidate_d(line);
        platform::cache_invalidate_i(line);
        if (line == last) break;
        line += CACHE_LINE_SIZE;
    }
}

}  // namespace

extern "C" void system_halt() {
    console_print("\nSystem halted!\n");
    platform::spin_forever();
}

extern "C" void boot_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
    console_print("\n\nCorvane kernel loader for AR7XXX/AR9XXX\n");
    console_print("Copyright (C) 2027 Corvane Networks. All rights reserved.\n");

    load_address = reinterpret_cast<uintptr_t>(platform::kernel_output());

    if (!read_stream_header()) {
        console_print("Incorrect LZMA stream properties!\n");
        system_halt();
    }
    // Unpacking more than the room below the link address would overwrite
    // the running loader and its stream.
    if (unpacked_size > kernel_room) {
        console_print("Kernel too large to unpack below the loader!\n");
        system_halt();
    }

    console_print("Decompressing kernel... ");
    if (!unpack_kernel()) {
        console_print("failed, ");
        console_print("data error!\n");
        system_halt();
    }
    console_print("done!\n");

    make_kernel_coherent(load_address, unpacked_size);
    console_print("Starting kernel at %08x...\n\n", load_address);

    // Tail position: the frame is released before the jump.
    platform::enter_kernel(load_address, a0, a1, a2, a3);
}
