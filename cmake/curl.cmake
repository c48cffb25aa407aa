# CURL::static: the minimal static libcurl that scripts/build-deps installs under JELBO_CURL_ROOT
# (HTTP and HTTPS over OpenSSL, threaded resolver). It serves the fully static executables and
# the dynamically linked sanitizer builds alike.
set(_jelbo_curl_archive ${JELBO_CURL_ROOT}/lib/libcurl.a)
set(_jelbo_curl_include ${JELBO_CURL_ROOT}/include)
if(NOT EXISTS ${_jelbo_curl_archive} OR NOT EXISTS ${_jelbo_curl_include}/curl/curl.h)
  message(FATAL_ERROR
    "The static libcurl is missing from ${JELBO_CURL_ROOT}.\n"
    "Run scripts/bootstrap (or scripts/build-deps alone) to build it, or point "
    "-DJELBO_CURL_ROOT=<prefix> at an existing build.")
endif()

if(NOT TARGET CURL::static)
  add_library(CURL::static STATIC IMPORTED GLOBAL)
  set_target_properties(CURL::static PROPERTIES
    IMPORTED_LOCATION ${_jelbo_curl_archive}
    IMPORTED_LINK_INTERFACE_LANGUAGES C)
  # Not the system's curl headers: they may be of another version with other features.
  target_include_directories(CURL::static SYSTEM INTERFACE ${_jelbo_curl_include})
  target_compile_definitions(CURL::static INTERFACE CURL_STATICLIB)
  target_link_libraries(CURL::static INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                        Threads::Threads)
  if(WIN32)
    target_link_libraries(CURL::static INTERFACE ws2_32 crypt32 bcrypt advapi32 winmm)
  endif()
endif()
unset(_jelbo_curl_archive)
unset(_jelbo_curl_include)
