# The libraries of the Windows build (the windows preset, cmake/mingw-w64.cmake): the static
# archives that `scripts/build-deps windows` cross-builds under JELBO_WINDOWS_DEPS, MinGW's own
# zlib, and the host's header-only libraries through a folder of links to just them, so that the
# host's other headers (/usr/include as a whole) never reach a Windows translation unit.
# GoogleTest is built here from Debian's sources. The imported targets carry the names the rest of
# the tree links (OpenSSL::SSL, ZLIB::ZLIB, nlohmann_json::nlohmann_json, GTest::gmock, ...).
set(JELBO_WINDOWS_DEPS "$ENV{HOME}/.cache/jelbo-deps/windows" CACHE PATH
    "Prefix of the Windows libraries built by scripts/build-deps windows")
set(_deps ${JELBO_WINDOWS_DEPS})
foreach(file openssl/lib/libssl.a yaml-cpp/lib/libyaml-cpp.a pugixml/lib/libpugixml.a
             httplib/include/httplib.h)
  if(NOT EXISTS ${_deps}/${file})
    message(FATAL_ERROR
      "The Windows libraries are missing from ${_deps} (no ${file}).\n"
      "Run scripts/build-deps windows to build them, or point -DJELBO_WINDOWS_DEPS=<dir> at them.")
  endif()
endforeach()
set(_mingw /usr/x86_64-w64-mingw32)
if(NOT EXISTS ${_mingw}/lib/libz.a)
  message(FATAL_ERROR "MinGW's zlib is missing (${_mingw}/lib/libz.a): scripts/bootstrap installs "
                      "libz-mingw-w64-dev")
endif()

# Windows 10 and later, the wide (UTF-16) calls, and windows.h without its rarely used parts and
# without the min and max macros that break std::min.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
# The WebSocket translation unit and some test batches exceed the 65,536 sections of a plain
# COFF object.
add_compile_options(-Wa,-mbig-obj)
# Every program is one file: no libstdc++, libgcc or winpthread DLL beside it.
add_link_options(-static)

# The host's header-only libraries, each linked into one folder by name.
set(_shim ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_shim})
foreach(name nlohmann CLI boost)
  if(NOT EXISTS /usr/include/${name})
    message(FATAL_ERROR "/usr/include/${name} is missing: scripts/bootstrap installs it")
  endif()
  file(CREATE_LINK /usr/include/${name} ${_shim}/${name} SYMBOLIC)
endforeach()

function(_jelbo_windows_archive target archive include)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${archive}
                                             IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX")
  target_include_directories(${target} SYSTEM INTERFACE ${include})
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()

# OpenSSL's archives need the system's sockets, certificate store and random numbers.
_jelbo_windows_archive(OpenSSL::Crypto ${_deps}/openssl/lib/libcrypto.a ${_deps}/openssl/include
                       ws2_32 crypt32 bcrypt advapi32 user32)
_jelbo_windows_archive(OpenSSL::SSL ${_deps}/openssl/lib/libssl.a ${_deps}/openssl/include
                       OpenSSL::Crypto)
set(OPENSSL_FOUND TRUE)
set(OPENSSL_CRYPTO_LIBRARY ${_deps}/openssl/lib/libcrypto.a)
set(OPENSSL_SSL_LIBRARY ${_deps}/openssl/lib/libssl.a)
_jelbo_windows_archive(ZLIB::ZLIB ${_mingw}/lib/libz.a ${_mingw}/include)
_jelbo_windows_archive(jelbo_yaml_cpp ${_deps}/yaml-cpp/lib/libyaml-cpp.a ${_deps}/yaml-cpp/include)
_jelbo_windows_archive(pugixml::static ${_deps}/pugixml/lib/libpugixml.a ${_deps}/pugixml/include)

# JSON, the command-line parser and Boost (Asio and Beast, header-only; jelbo_sys links the
# sockets libraries).
add_library(_jelbo_host_headers INTERFACE)
target_include_directories(_jelbo_host_headers SYSTEM INTERFACE ${_shim})
add_library(nlohmann_json::nlohmann_json ALIAS _jelbo_host_headers)
add_library(CLI11::CLI11 ALIAS _jelbo_host_headers)

# The test servers' HTTP library in its single-header form, with TLS and gzip; what Debian's
# package enables on Linux (its brotli support aside).
add_library(jelbo_httplib INTERFACE)
target_include_directories(jelbo_httplib SYSTEM INTERFACE ${_deps}/httplib/include)
target_compile_definitions(jelbo_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                                                   CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(jelbo_httplib INTERFACE OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 cryptui)

# GoogleTest and GoogleMock from Debian's sources, built with the tree's compiler.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

unset(_deps)
unset(_mingw)
unset(_shim)
