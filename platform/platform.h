// The only code that touches the CPU or the UART. Two builds, chosen at compile
// time: single instructions on the board, a recording stand-in on the host.
//
// Interface (both builds):
//   uint32_t platform::uart_read(uint32_t offset)            one 32-bit load at UART_BASE + offset
//   void     platform::uart_write(uint32_t offset, uint32_t)  one 32-bit store at UART_BASE + offset
//   void     platform::cache_writeback_invalidate_d(uintptr_t line)   Hit_Writeback_Inv_D
//   void     platform::cache_invalidate_i(uintptr_t line)             Hit_Invalidate_I
//   [[noreturn]] void platform::spin_forever()                branch to itself
//   const uint8_t* platform::stream_begin(), stream_end()     the LZMA-alone stream
//   uint32_t*      platform::workspace()                      probability workspace (stack top)
//   uint8_t*       platform::kernel_output()                  KERNEL_LOAD_ADDR
//   void platform::enter_kernel(uintptr_t entry, a0, a1, a2, a3)   the hand-off jump
#pragma once

#include <cstdint>

#include "build_config.h"

namespace platform {
using word = uint32_t;
// An argument word of the formatted print: 32 bits on the board; wide enough
// for a host pointer in host tests (only the low 32 bits of a number count).
using arg_word = uintptr_t;
}  // namespace platform

#if defined(__mips__)
#include "target/platform_impl.h"
#else
#include "host/platform_impl.h"
#endif
