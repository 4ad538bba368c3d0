add_executable(fuzz_lp_print ${CMAKE_CURRENT_SOURCE_DIR}/lp_print.cpp)
target_link_libraries(fuzz_lp_print loader_fuzz_host)
