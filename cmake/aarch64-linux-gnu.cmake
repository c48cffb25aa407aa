# Cross-compiling for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu. The compiler brings
# glibc and libstdc++ for aarch64 (/usr/aarch64-linux-gnu); every other library comes from the
# tree that `scripts/build-deps arm64` makes: Debian's arm64 packages unpacked into
# JELBO_ARM64_SYSROOT, and the static libcurl and {fmt} cross-built from Debian's source beside
# it. The machine's own packages stay amd64 only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(JELBO_ARM64_SYSROOT "$ENV{HOME}/.cache/jelbo-deps/arm64/sysroot" CACHE PATH
    "Debian's arm64 packages unpacked by scripts/build-deps arm64")
# try_compile projects see only the cache variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JELBO_ARM64_SYSROOT)
if(NOT EXISTS ${JELBO_ARM64_SYSROOT}/usr/include/openssl/ssl.h)
  message(FATAL_ERROR
    "The arm64 libraries are missing from ${JELBO_ARM64_SYSROOT}.\n"
    "Run scripts/build-deps arm64 to unpack them, or point -DJELBO_ARM64_SYSROOT=<dir> at them.")
endif()

set(CMAKE_FIND_ROOT_PATH ${JELBO_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The compiler does not look in the unpacked tree by itself; OpenSSL's configuration header sits
# in its multiarch folder.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${JELBO_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu ${JELBO_ARM64_SYSROOT}/usr/include)
endforeach()
# Shared libraries of the tree (the test servers' HTTP library) need theirs at link time; some
# of Debian's packages put them in /lib.
set(_jelbo_arm64_libdir ${JELBO_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu)
set(_jelbo_arm64_libdirs ${_jelbo_arm64_libdir}:${JELBO_ARM64_SYSROOT}/lib/aarch64-linux-gnu)
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_jelbo_arm64_libdirs}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${_jelbo_arm64_libdirs}")

set(ENV{PKG_CONFIG_LIBDIR} "${_jelbo_arm64_libdir}/pkgconfig:${JELBO_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${JELBO_ARM64_SYSROOT})

# Programs built here run under qemu: the checks of configure steps, and GoogleTest's listing of
# each test program's cases. Dynamic programs find the loader and libc in the compiler's tree and
# the rest in the unpacked one; QEMU_LD_PREFIX reaches programs that they start in turn (through
# binfmt_misc, where it is enabled).
find_program(JELBO_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(JELBO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${JELBO_QEMU_AARCH64} -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=${_jelbo_arm64_libdirs}
      -E QEMU_LD_PREFIX=/usr/aarch64-linux-gnu)
endif()
unset(_jelbo_arm64_libdir)
unset(_jelbo_arm64_libdirs)
