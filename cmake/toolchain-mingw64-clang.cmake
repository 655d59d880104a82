# Cross-build for 64-bit Windows with Debian's clang 14 and lld, on the mingw-w64 toolchain's
# headers and libraries: the same C runtime, libstdc++ and import libraries as the g++ build
# (cmake/toolchain-mingw64.cmake), a second compiler and a linker that writes PDB files.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
# The g++ toolchain's own folders: its libstdc++ headers, libstdc++, libgcc and crt.
set(QEL_MINGW_ROOT /usr/${TOOLCHAIN_PREFIX})
set(QEL_MINGW_GCC_DIR /usr/lib/gcc/${TOOLCHAIN_PREFIX}/12-posix)

set(CMAKE_C_COMPILER   clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET   ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)

# The sysroot keeps the host's /usr/include off the search path; libstdc++ comes from g++.
# g++'s libstdc++ keeps its thread-local variables (std::call_once's) in emulated TLS, so code
# built here must reach them the same way.
set(_qel_sysroot "--sysroot=${QEL_MINGW_ROOT}")
set(CMAKE_C_FLAGS_INIT "${_qel_sysroot} -femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "${_qel_sysroot} -femulated-tls -isystem ${QEL_MINGW_GCC_DIR}/include/c++ -isystem ${QEL_MINGW_GCC_DIR}/include/c++/${TOOLCHAIN_PREFIX}")
# lld in its mingw mode, from LLVM 16: lld 14 and 15 give a DLL whose exports are numbered from
# a base of 0 with an empty slot 0, whatever its .def file says. libgcc and libstdc++ live in
# g++'s folder. The posix flavour of libstdc++ calls winpthread, which g++ names by itself and
# clang does not: its static archive, like every runtime here (lld takes archive members
# wherever the archive stands on the command line).
set(QEL_LLD /usr/lib/llvm-16/bin/ld.lld)
set(_qel_link "-fuse-ld=lld --ld-path=${QEL_LLD} -L${QEL_MINGW_GCC_DIR} ${QEL_MINGW_ROOT}/lib/libwinpthread.a")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${_qel_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_qel_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_qel_link}")

# For commands that call the compiler by hand, outside CMake's rules (the test driver): what
# the flags above give a compile and link.
set(QEL_TOOLCHAIN_RAW_FLAGS --target=${TOOLCHAIN_PREFIX} ${_qel_sysroot} -fuse-ld=lld --ld-path=${QEL_LLD} -L${QEL_MINGW_GCC_DIR})

set(CMAKE_FIND_ROOT_PATH ${QEL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Everything built here runs under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
