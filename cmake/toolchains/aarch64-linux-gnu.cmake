# Cross build for 64-bit ARM boards (Debian arm64) with Debian's
# g++-aarch64-linux-gnu; tests run under qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CLOCKDEMO_TARGET_TRIPLE aarch64-linux-gnu)
set(CLOCKDEMO_QEMU qemu-aarch64-static)
set(CLOCKDEMO_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
