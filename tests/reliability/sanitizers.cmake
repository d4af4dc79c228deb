# AddressSanitizer + UndefinedBehaviorSanitizer for the whole build (clang).
# Loaded through CMAKE_PROJECT_INCLUDE by the `asan` and `fuzz` presets.
#
# The runtime is the shared one (-shared-libasan): the emulated board's
# preload library is instrumented too and must load into programs that are
# not (i2c-tools, shells), which only works when the preload itself pulls in
# the runtime. Every binary gets an rpath to the runtime's directory. The
# preload comes before the runtime in the library list, so tests run with
# ASAN_OPTIONS=verify_asan_link_order=0 (the preset's test environment).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The sanitizer build needs clang (got ${CMAKE_CXX_COMPILER_ID})")
endif()

execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
    OUTPUT_VARIABLE CLOCKDEMO_ASAN_RUNTIME
    OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${CLOCKDEMO_ASAN_RUNTIME}")
    message(FATAL_ERROR "No shared ASan runtime for ${CMAKE_CXX_COMPILER} "
                        "(install libclang-rt-14-dev)")
endif()
get_filename_component(CLOCKDEMO_ASAN_RUNTIME_DIR "${CLOCKDEMO_ASAN_RUNTIME}" DIRECTORY)

set(CLOCKDEMO_SANITIZE_FLAGS
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
    -shared-libasan)
add_compile_options(${CLOCKDEMO_SANITIZE_FLAGS})
# The fuzz build also instruments every target for libFuzzer's coverage
# feedback; only the fuzz targets themselves link libFuzzer.
option(CLOCKDEMO_FUZZ_COVERAGE "Instrument the whole build for libFuzzer" OFF)
if(CLOCKDEMO_FUZZ_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
add_link_options(${CLOCKDEMO_SANITIZE_FLAGS} "LINKER:-rpath,${CLOCKDEMO_ASAN_RUNTIME_DIR}")
set(CLOCKDEMO_SANITIZED ON)
