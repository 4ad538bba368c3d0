# Shared by the host build and the target build: the build constants and the
# generated header and linker script that carry them.
include(${LOADER_SOURCE_ROOT}/config/board.cmake)

math(EXPR DATA_AREA_ALIGN "${CACHE_LINE_SIZE}")
if(DATA_AREA_ALIGN LESS 32)
  set(DATA_AREA_ALIGN 32)
endif()

set(GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${LOADER_SOURCE_ROOT}/config/build_config.h.in ${GENERATED_DIR}/build_config.h @ONLY)

# The loader's C++ sources; the same files build for the board and the host.
set(LOADER_SOURCES
  ${LOADER_SOURCE_ROOT}/console/serial.cpp
  ${LOADER_SOURCE_ROOT}/console/format_number.cpp
  ${LOADER_SOURCE_ROOT}/console/lp_print.cpp
  ${LOADER_SOURCE_ROOT}/boot/stream_header.cpp
  ${LOADER_SOURCE_ROOT}/boot/lzma_decode.cpp
  ${LOADER_SOURCE_ROOT}/boot/boot_kernel.cpp
)
