# Running jobs in containers: unit tests against the fake engine process, and end-to-end runs
# with the real engines that scripts/engines prepares (they skip when it found none).
jelbo_test(test_exec SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_exec.cpp DEPS jelbo_worker)
target_compile_definitions(test_exec PRIVATE
                           JELBO_FAKE_ENGINE="${PROJECT_SOURCE_DIR}/testing/engine/fake-engine")

# The engine tests need the real engines and the Linux test agent.
if(WIN32)
  return()
endif()

jelbo_test(test_engines SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_engines.cpp
           DEPS jelbo_worker jelbo_callback_double LABELS e2e)
target_compile_definitions(test_engines PRIVATE
                           JELBO_TEST_AGENT_PATH="$<TARGET_FILE:jelbo-test-agent>")
add_dependencies(test_engines jelbo-test-agent)
# The hostile test's tools, copied into a test image by the engine tests.
if(TARGET jelbo-probe)
  target_compile_definitions(test_engines PRIVATE JELBO_PROBE_PATH="$<TARGET_FILE:jelbo-probe>")
  add_dependencies(test_engines jelbo-probe)
endif()

# Sandboxed runs beside other runs on the real engines.
jelbo_test(test_sandbox_engines SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sandbox_engines.cpp
           DEPS jelbo_worker jelbo_callback_double LABELS e2e)
target_compile_definitions(test_sandbox_engines PRIVATE
                           JELBO_TEST_AGENT_PATH="$<TARGET_FILE:jelbo-test-agent>")
add_dependencies(test_sandbox_engines jelbo-test-agent)
