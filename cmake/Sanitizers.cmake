# Sanitizer builds. CLOCKDEMO_SANITIZED tells the tests whether the programs
# are instrumented (valgrind cannot run them, memory grows with ASan).
#
# A user's own -fsanitize= in CMAKE_C_FLAGS or CMAKE_CXX_FLAGS (g++ or
# clang) is used as given. CLOCKDEMO_SANITIZE=ON, set by the `asan` and
# `fuzz` presets, instruments the whole build with clang's AddressSanitizer
# and UndefinedBehaviorSanitizer.
#
# The runtime is the shared one (-shared-libasan): the emulated board's
# preload library is instrumented too and must load into programs that are
# not (i2c-tools, shells), which only works when the preload itself pulls in
# the runtime. Every binary gets an rpath to the runtime's directory. The
# preload comes before the runtime in the library list, so tests run with
# ASAN_OPTIONS=verify_asan_link_order=0 (the preset's test environment).
option(CLOCKDEMO_SANITIZE "Build everything under clang's ASan + UBSan (shared runtime)" OFF)
if(NOT CLOCKDEMO_SANITIZE)
    if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
        set(CLOCKDEMO_SANITIZED ON)
        # The board's preload is instrumented too and loads into programs
        # that are not, after the runtime: ctest tells the runtime to accept
        # that, unless the caller set ASAN_OPTIONS itself.
        file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-test-environment.cmake
            "if(NOT DEFINED ENV{ASAN_OPTIONS})\n"
            "    set(ENV{ASAN_OPTIONS} verify_asan_link_order=0)\n"
            "endif()\n")
        set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
            ${CMAKE_BINARY_DIR}/sanitizer-test-environment.cmake)
    else()
        set(CLOCKDEMO_SANITIZED OFF)
    endif()
    return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The sanitizer build needs clang (got ${CMAKE_CXX_COMPILER_ID})")
endif()

execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
    OUTPUT_VARIABLE CLOCKDEMO_ASAN_RUNTIME
    OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" clang_major "${CMAKE_CXX_COMPILER_VERSION}")
if(NOT EXISTS "${CLOCKDEMO_ASAN_RUNTIME}")
    message(FATAL_ERROR "No shared ASan runtime for ${CMAKE_CXX_COMPILER} "
                        "(install libclang-rt-${clang_major}-dev)")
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
