// The loader's main routine and its halt.
#pragma once

#include <cstdint>

extern "C" {

// Entered by the start-up code's jump with the boot loader's a0 to a3. Ends in
// the jump to the kernel or in system_halt(); never returns on the board.
void boot_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

// After a failure message: print the halt message and spin forever.
[[noreturn]] void system_halt();

}
