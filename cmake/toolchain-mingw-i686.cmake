# Cross-compiles for 32-bit Windows with Debian's mingw-w64 "-posix" compilers
# (the posix thread model gives std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Cross-built tests run under Wine through our wrappers, which own the prefix
# (in the source tree; the copy in the client SDK has none).
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test)
endif()

# Sections aligned to the page in the file, so that Wine maps every image
# (programs and DLLs) from its file instead of copying it into private memory.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--file-alignment=4096")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--file-alignment=4096")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--file-alignment=4096")
