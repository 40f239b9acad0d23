# Cross build for Linux on 32-bit x86, run under qemu-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PERSON_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
