# lld links a test program in a quarter of the default linker's time; the
# tests link some sixty programs per build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZVRK_HAVE_LLD)

# Benchmark programs of optimised builds carry line tables only (-g1): full
# debug information made a large source take half as long again to compile,
# while a backtrace needs only files and lines. The same code, optimisation and
# warnings; the programs the station ships keep -g.
set(ZVRK_BENCH_DEBUG_INFO $<$<NOT:$<CONFIG:Debug>>:-g1>)

# Test sources compile without optimisation and with line tables in every
# build: they only drive the libraries and programs, which keep their build's
# optimisation (and sanitizers), and compiling the tests is most of a clean
# build's time (-O2 took a test source half as long again as -O0).
set(ZVRK_TEST_COMPILE_OPTIONS -g1 $<$<NOT:$<CONFIG:Debug>>:-O0>)

# zvrk_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS threads ...] [UNITY])
# One test program per area, linking only what it exercises. UNITY compiles
# the program's sources as one (they share the headers that cost the most);
# only for sources whose file-local names do not clash.
function(zvrk_add_test)
  cmake_parse_arguments(T "UNITY" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${ZVRK_TEST_COMPILE_OPTIONS})
  if(T_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ZVRK_HAVE_LLD)
    target_link_options(${T_NAME} PRIVATE -fuse-ld=lld)
  endif()
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${T_NAME} zvrk_data)
  # An empty LABELS value would vanish from the list and turn ENVIRONMENT into a label.
  set(props ENVIRONMENT "ZVRK_BIN_DIR=${ZVRK_BIN_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    # Cases keep their short generated names instead of a dump of their parameter.
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    PROPERTIES ${props})
  # The ThreadSanitizer run builds only what its tests need (see zvrk_threads_tests).
  if("threads" IN_LIST T_LABELS)
    if(NOT TARGET zvrk_threads_tests)
      add_custom_target(zvrk_threads_tests)
    endif()
    add_dependencies(zvrk_threads_tests ${T_NAME})
  endif()
endfunction()

# zvrk_add_bench(NAME name SOURCES a.cpp ... LIBS lib ...)
function(zvrk_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_options(${B_NAME} PRIVATE ${ZVRK_BENCH_DEBUG_INFO})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  # bench/common helpers, and the tests' helpers for running programs.
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
