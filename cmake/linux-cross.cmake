# What the cross builds for Linux on other processors share: Debian's cross compilers
# for CMAKE_SYSTEM_PROCESSOR (set by the file that includes this one), their system
# root, and the emulator that runs what they build.
set(CMAKE_SYSTEM_NAME Linux)
set(cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu's user mode, which loads a dynamically linked program's libraries from the root.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PERSON_QEMU} -L /usr/${cross_triple})
