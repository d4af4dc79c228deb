# GoogleTest for the machine the tests run on, set up once for the tests and
# the benchmark's tests.
#
# CLOCKDEMO_BUILD_TESTS
#   ON     build the tests; needs GoogleTest and GoogleMock (Debian:
#          libgtest-dev and libgmock-dev natively, googletest for the cross
#          builds)
#   OFF    no tests, and neither is needed
#   unset  (the default) ON when GoogleTest and GoogleMock are installed,
#          else OFF with a message saying what to install
#
# Native builds use the installed package (find_package). Cross builds cannot
# link the host's libraries, and installing the target's libgtest-dev would
# pull in the target's libc6, so they compile GoogleTest from the sources
# Debian's googletest package ships, with the cross compiler. Either way the
# tests see GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
set(CLOCKDEMO_BUILD_TESTS "" CACHE STRING
    "Build the tests: ON (needs GoogleTest and GoogleMock), OFF, or empty: ON when they are installed")
set(CLOCKDEMO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources compiled for cross builds")

if(CMAKE_CROSSCOMPILING)
    set(clockdemo_gtest_needs "the googletest package (its sources in ${CLOCKDEMO_GTEST_SOURCE_DIR})")
else()
    set(clockdemo_gtest_needs "the packages libgtest-dev and libgmock-dev")
endif()

if(CLOCKDEMO_BUILD_TESTS STREQUAL "")
    set(clockdemo_gtest_required OFF)
elseif(CLOCKDEMO_BUILD_TESTS)
    set(clockdemo_gtest_required ON)
else()
    return()
endif()

set(clockdemo_gtest_found OFF)
if(CMAKE_CROSSCOMPILING)
    if(EXISTS ${CLOCKDEMO_GTEST_SOURCE_DIR}/CMakeLists.txt)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        # EXCLUDE_FROM_ALL keeps GoogleTest out of `cmake --install` and the
        # packages; the tests that link it still build it.
        add_subdirectory(${CLOCKDEMO_GTEST_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
        set(clockdemo_gtest_found ON)
    endif()
else()
    find_package(GTest QUIET)
    if(TARGET GTest::gtest_main AND TARGET GTest::gmock)
        set(clockdemo_gtest_found ON)
    endif()
endif()

if(clockdemo_gtest_found)
    set(CLOCKDEMO_BUILD_TESTS ON)
    include(GoogleTest)
elseif(clockdemo_gtest_required)
    message(FATAL_ERROR "CLOCKDEMO_BUILD_TESTS=ON needs GoogleTest and GoogleMock: "
        "install ${clockdemo_gtest_needs}, or configure with -DCLOCKDEMO_BUILD_TESTS=OFF")
else()
    set(CLOCKDEMO_BUILD_TESTS OFF)
    message(STATUS "Tests are not built: they need GoogleTest and GoogleMock "
        "(install ${clockdemo_gtest_needs}, or pass -DCLOCKDEMO_BUILD_TESTS=ON to require them)")
endif()
