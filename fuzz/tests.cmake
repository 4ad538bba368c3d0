# Each fuzz target runs briefly as a test of the main build. A target named
# fuzz_X is built from fuzz/X.cpp by fuzz/X.cmake.
file(GLOB FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
set(FUZZ_SECONDS 30 CACHE STRING "seconds each fuzz target runs under ctest")
foreach(src ${FUZZ_TARGET_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  add_test(NAME fuzz_${name}
    COMMAND ${CMAKE_BINARY_DIR}/fuzz/fuzz_${name} -max_total_time=${FUZZ_SECONDS} -seed=1 -rss_limit_mb=4096
            ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 600)
endforeach()
