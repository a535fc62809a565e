# Toolchain for the Windows x64 build: mingw-w64 (posix threads), widl, windres, tests under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(DAXEL_MINGW_PREFIX x86_64-w64-mingw32)
# The -posix variants: the default -win32 thread model has no std::mutex.
set(CMAKE_C_COMPILER ${DAXEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DAXEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DAXEL_MINGW_PREFIX}-windres)
set(DAXEL_WIDL ${DAXEL_MINGW_PREFIX}-widl CACHE STRING "IDL compiler")

set(CMAKE_FIND_ROOT_PATH /usr/${DAXEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained binaries: nothing but system DLLs beside them under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine in a prefix of the build folder (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
