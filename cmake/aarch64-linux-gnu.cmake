# Cross build for Linux on 64-bit ARM, run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PERSON_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
