# GoogleTest for the machine the tests run on.
#
# Native builds use the installed package (find_package). Cross builds cannot
# link the host's libraries, and installing the target's libgtest-dev would
# pull in the target's libc6, so they compile GoogleTest from the sources
# Debian's googletest package ships, with the cross compiler. Either way the
# tests see GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
if(CMAKE_CROSSCOMPILING)
    set(CLOCKDEMO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest sources compiled for cross builds")
    if(NOT EXISTS ${CLOCKDEMO_GTEST_SOURCE_DIR}/CMakeLists.txt)
        message(FATAL_ERROR "Cross builds compile GoogleTest from source: "
            "${CLOCKDEMO_GTEST_SOURCE_DIR} has no CMakeLists.txt "
            "(apt-get install googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    # EXCLUDE_FROM_ALL keeps GoogleTest out of `cmake --install` and the
    # packages; the tests that link it still build it.
    add_subdirectory(${CLOCKDEMO_GTEST_SOURCE_DIR}
        ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
    find_package(GTest REQUIRED)
endif()
