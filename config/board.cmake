# Build constants of the boot image: the one place where they are set.
# Override any of them on the cmake command line (-DIMAGE_LINK_BASE=...).
set(IMAGE_LINK_BASE      0x81800000 CACHE STRING "link address of the raw loader image")
set(KERNEL_LOAD_ADDR     0x80060000 CACHE STRING "where the kernel is unpacked and entered; ELF segment address")
set(UART_BASE            0xb8020000 CACHE STRING "uncached address of the 16550 register block")
set(LOADER_STACK_SIZE    0x2000     CACHE STRING "size of the loader's stack in bytes")
set(CACHE_LINE_SIZE      32         CACHE STRING "step of the cache maintenance loops in bytes")
set(FLASH_PARTITION_SIZE 0xd80000   CACHE STRING "size of the board's firmware flash partition")

# The loader's deepest call chain, measured with -fstack-usage on the target
# build (GCC 12, -O2; the .su files of build/target): boot_kernel 56 + system_halt 32 + lp_Print 344 +
# fatal_stop 24 + console_write 24 + serial_send_byte 0 bytes, below the first
# stack pointer, which lies 16 bytes under the stack top: 496 bytes. The
# minimum leaves about as much again for a compiler that lays frames out
# less tightly.
set(LOADER_STACK_DEEPEST 496)
set(LOADER_STACK_MIN     0x400)

# Settings that would give a broken image are refused here, before anything
# is built, each with the rule it breaks.
function(_refuse_setting name rule)
  message(FATAL_ERROR "${name} (${${name}}) ${rule}")
endfunction()

# Plain numbers only (decimal, or hex with 0x), of at most 32 bits: the value
# goes into the generated header and linker script as it is written.
foreach(_name IMAGE_LINK_BASE KERNEL_LOAD_ADDR UART_BASE LOADER_STACK_SIZE CACHE_LINE_SIZE FLASH_PARTITION_SIZE)
  set(_text "${${_name}}")
  if(_text MATCHES "^0[xX]([0-9a-fA-F]+)$")
    string(REGEX REPLACE "^0+" "" _digits "${CMAKE_MATCH_1}")
    string(LENGTH "${_digits}" _length)
    if(_length GREATER 8)
      _refuse_setting(${_name} "does not fit 32 bits: addresses and sizes of this board are 32-bit")
    endif()
  elseif(_text MATCHES "^(0|[1-9][0-9]*)$")
    string(LENGTH "${_text}" _length)
    if(_length GREATER 10)
      _refuse_setting(${_name} "does not fit 32 bits: addresses and sizes of this board are 32-bit")
    endif()
    if(_text GREATER 4294967295)
      _refuse_setting(${_name} "does not fit 32 bits: addresses and sizes of this board are 32-bit")
    endif()
  else()
    _refuse_setting(${_name} "must be a plain number: decimal, or hex with 0x (no expression, sign or octal)")
  endif()
endforeach()

math(EXPR _link "${IMAGE_LINK_BASE}")
math(EXPR _load "${KERNEL_LOAD_ADDR}")
math(EXPR _uart "${UART_BASE}")
math(EXPR _stack "${LOADER_STACK_SIZE}")
math(EXPR _line "${CACHE_LINE_SIZE}")
math(EXPR _flash "${FLASH_PARTITION_SIZE}")
math(EXPR _stack_min "${LOADER_STACK_MIN}")

# KSEG0, the cached window onto the first 512 MiB of RAM: the loader runs and
# unpacks there, and its cache loops work on these addresses.
if(_load LESS 2147483648 OR _load GREATER 2684354559)
  _refuse_setting(KERNEL_LOAD_ADDR "must lie in KSEG0, 0x80000000 to 0x9fffffff (cached RAM)")
endif()
if(_link LESS 2147483648 OR _link GREATER 2684354559)
  _refuse_setting(IMAGE_LINK_BASE "must lie in KSEG0, 0x80000000 to 0x9fffffff (cached RAM)")
endif()
if(NOT _link GREATER _load)
  message(FATAL_ERROR "IMAGE_LINK_BASE (${IMAGE_LINK_BASE}) must lie above KERNEL_LOAD_ADDR (${KERNEL_LOAD_ADDR})")
endif()
# The ELF segment's p_vaddr must be congruent to its file offset 0x1000
# modulo p_align 0x1000.
math(EXPR _load_page "${_load} & 0xfff")
if(NOT _load_page EQUAL 0)
  _refuse_setting(KERNEL_LOAD_ADDR "must be a multiple of 0x1000, the boot image segment's alignment (p_align)")
endif()
math(EXPR _link_low "${_link} & 3")
if(NOT _link_low EQUAL 0)
  message(FATAL_ERROR "IMAGE_LINK_BASE and KERNEL_LOAD_ADDR must be multiples of 4")
endif()
math(EXPR _line_pow2 "${_line} & (${_line} - 1)")
if(_line LESS 4 OR NOT _line_pow2 EQUAL 0)
  message(FATAL_ERROR "CACHE_LINE_SIZE (${CACHE_LINE_SIZE}) must be a power of two of at least 4")
endif()
math(EXPR _link_line "${_link} & (${_line} - 1)")
if(NOT _link_line EQUAL 0)
  message(FATAL_ERROR "IMAGE_LINK_BASE must be a multiple of CACHE_LINE_SIZE")
endif()
# Eight 32-bit registers 4 bytes apart, a block that the SoC places on a
# multiple of its size, reached uncached through KSEG1.
math(EXPR _uart_low "${_uart} & 0x1f")
if(NOT _uart_low EQUAL 0)
  _refuse_setting(UART_BASE "must be a multiple of 0x20: the base of the UART's block of eight 32-bit registers")
endif()
if(_uart LESS 2684354560 OR _uart GREATER 3221225440)
  _refuse_setting(UART_BASE "must lie in KSEG1, 0xa0000000 to 0xbfffffe0 (the uncached window; a physical address is not mapped)")
endif()
math(EXPR _stack_low "${_stack} & 3")
if(NOT _stack_low EQUAL 0)
  message(FATAL_ERROR "LOADER_STACK_SIZE (${LOADER_STACK_SIZE}) must be a multiple of 4")
endif()
if(_stack LESS _stack_min)
  _refuse_setting(LOADER_STACK_SIZE "must be at least ${LOADER_STACK_MIN}: the loader's deepest call chain takes ${LOADER_STACK_DEEPEST} bytes, and the rest is margin")
endif()
if(_flash LESS 4096)
  message(FATAL_ERROR "FLASH_PARTITION_SIZE (${FLASH_PARTITION_SIZE}) is too small for any boot image")
endif()
