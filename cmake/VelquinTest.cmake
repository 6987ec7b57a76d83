# velquin_add_test(NAME <name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#                  [TIMEOUT <seconds>])
# Builds one GoogleTest executable and registers its cases with CTest. Labels select suites
# (ctest -L / -LE, as regular expressions):
# "unit", "integration", "e2e", and "threaded" for the suites that also run under
# ThreadSanitizer.
include(GoogleTest)

function(velquin_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    VELQUIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELQUIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The discovery script of this CMake flattens a list of labels, taking the second for the
  # name of another property. So the labels go as one, joined by "-": ctest -L takes a regular
  # expression, so "-L threaded" still finds "integration-threaded".
  string(REPLACE ";" "-" labels "${T_LABELS}")
  # The waits between the tries of a broken transfer are counted in units of 10 ms instead of
  # seconds (VELQUIN_RETRY_UNIT_MS, for tests only), here and in every program a test starts,
  # so that each broken transfer of the suites does not cost 13 s. A test that needs the real
  # waits sets its own.
  # The updater's state (its log and the manifests it keeps between checks) goes under the
  # build directory, never into the home directory of whoever runs the suites; a test that
  # looks at it sets its own.
  # A test that needs longer than ctest's default says so with TIMEOUT.
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${labels}" ENVIRONMENT "VELQUIN_RETRY_UNIT_MS=10"
    ENVIRONMENT_MODIFICATION "XDG_STATE_HOME=set:${PROJECT_BINARY_DIR}/test-state"
    ${timeout}
    DISCOVERY_TIMEOUT 60)
endfunction()
