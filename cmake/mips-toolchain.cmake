# Cross toolchain for the board: MIPS32r2 (74Kc core), big-endian, bare metal.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TARGET_PREFIX mips-linux-gnu- CACHE STRING "prefix of the cross tools")
set(CMAKE_C_COMPILER   ${TARGET_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TARGET_PREFIX}g++)
set(CMAKE_ASM_COMPILER ${TARGET_PREFIX}gcc)
set(CMAKE_LINKER       ${TARGET_PREFIX}ld)
set(CMAKE_OBJCOPY      ${TARGET_PREFIX}objcopy)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -mno-dsp: GCC's 74Kc enables the DSP ASE (lbux and friends), which faults
# unless Status.MX is set, and the loader leaves that bit as it finds it.
set(_target_flags "-EB -march=74kc -mno-dsp -msoft-float -mno-abicalls -fno-pic -G0 -mno-gpopt -ffreestanding -nostdlib")
set(CMAKE_C_FLAGS_INIT   "${_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_target_flags} -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics -fno-tree-loop-distribute-patterns")
set(CMAKE_ASM_FLAGS_INIT "${_target_flags}")
