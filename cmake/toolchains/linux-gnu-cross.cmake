# Shared part of the Debian cross toolchains. The including file sets
# CMAKE_SYSTEM_PROCESSOR, CLOCKDEMO_TARGET_TRIPLE (the compilers' prefix and
# Debian's multiarch name), CLOCKDEMO_QEMU (the qemu-user program) and
# CLOCKDEMO_DEB_ARCH (the Debian architecture of the packages).
#
# Programs built here run on this machine under qemu-user: ctest goes
# through CMAKE_CROSSCOMPILING_EMULATOR; programs that tests start themselves
# need qemu registered with binfmt_misc (scripts/binfmt-register) and
# QEMU_LD_PREFIX in the environment, since the children of an emulated
# program find the target's libraries only through it.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CLOCKDEMO_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CLOCKDEMO_TARGET_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CLOCKDEMO_TARGET_TRIPLE})

set(CMAKE_FIND_ROOT_PATH /usr/${CLOCKDEMO_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR
    env;QEMU_LD_PREFIX=/usr/${CLOCKDEMO_TARGET_TRIPLE};${CLOCKDEMO_QEMU})
