# What the cross builds for Linux on other processors share: Debian's cross compilers
# for CMAKE_SYSTEM_PROCESSOR, their system root, and the emulator that runs what they
# build, PERSON_QEMU; the file that includes this one sets both. Where the compilers'
# triple is not PROCESSOR-linux-gnu, that file gives it as PERSON_CROSS_TRIPLE (32-bit
# ARM hard-float: arm-linux-gnueabihf), and where users call the system otherwise than
# the processor, it gives their name as PERSON_ARCHIVE_PROCESSOR (armhf), which the
# archive's name takes.
set(CMAKE_SYSTEM_NAME Linux)
if(PERSON_CROSS_TRIPLE)
  set(cross_triple ${PERSON_CROSS_TRIPLE})
else()
  set(cross_triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()

set(CMAKE_C_COMPILER ${cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu's user mode, which loads a dynamically linked program's libraries from the root.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PERSON_QEMU} -L /usr/${cross_triple})
