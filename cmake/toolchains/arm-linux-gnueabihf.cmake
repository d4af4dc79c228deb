# Cross build for 32-bit ARM boards (Debian armhf) with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm-static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CLOCKDEMO_TARGET_TRIPLE arm-linux-gnueabihf)
set(CLOCKDEMO_QEMU qemu-arm-static)
set(CLOCKDEMO_DEB_ARCH armhf)

# time_t and off_t are 32 bits wide on armhf unless asked otherwise; a clock
# that is set to 2099 must not wrap in 2038. Everything built here (the
# product, the emulated board, the tests and GoogleTest) uses the same
# layouts, so structures holding a time_t or off_t agree across libraries.
#
# -Wno-psabi: g++ notes, wherever a small aggregate (an iterator over
# doubles, for one) is passed by value, that GCC 7.1 changed how it is
# passed. Everything here is built by one compiler, so no code built by an
# older one is called with the old layout.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")

include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
