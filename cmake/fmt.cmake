# fmt::fmt: {fmt} as the static archive that scripts/build-deps builds under JELBO_FMT_ROOT, so
# the formatting core is compiled once instead of in every translation unit.
set(JELBO_FMT_ROOT "$ENV{HOME}/.cache/jelbo-deps/fmt" CACHE PATH
    "Prefix of the static {fmt} built by scripts/build-deps")
# A build folder configured before the static archive existed remembers the system's {fmt};
# forget it so the search below finds the static one.
if(fmt_DIR AND NOT fmt_DIR MATCHES "^${JELBO_FMT_ROOT}/")
  unset(fmt_DIR CACHE)
endif()
# The prefix is a host path even when cross-compiling.
find_package(fmt 9 CONFIG PATHS ${JELBO_FMT_ROOT} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT fmt_FOUND OR NOT EXISTS ${JELBO_FMT_ROOT}/lib/libfmt.a)
  message(FATAL_ERROR
    "The static {fmt} is missing from ${JELBO_FMT_ROOT}.\n"
    "Run scripts/bootstrap (or scripts/build-deps alone) to build it, or point "
    "-DJELBO_FMT_ROOT=<prefix> at an existing build.")
endif()
