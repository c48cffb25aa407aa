# jelbo_library(NAME DEPS ...): one static library per source folder, made of every .cpp in it
# (SOURCES overrides the glob).
function(jelbo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()  # a folder still being started
  endif()
  add_library(jelbo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(jelbo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(jelbo_${name} PUBLIC JELBO_VERSION="${JELBO_VERSION}")
  target_link_libraries(jelbo_${name} PUBLIC ${ARG_DEPS})
endfunction()

# jelbo_executable(NAME SOURCES ... DEPS ...): a program, fully static unless sanitizing.
function(jelbo_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(JELBO_STATIC AND NOT JELBO_SANITIZE)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()

# jelbo_test(NAME DEPS ...): a GoogleTest program of every test_*.cpp in the folder (SOURCES
# overrides the glob), registered with CTest.
function(jelbo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/testing)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
