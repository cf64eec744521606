find_package(GTest REQUIRED)
include(GoogleTest)

# One main() for every test program: sanitizer defaults and the test environment.
add_library(corvane_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(corvane_test_main PUBLIC GTest::gtest GTest::gmock Threads::Threads)
target_compile_definitions(corvane_test_main PRIVATE
  CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
# In an optimized build the test programs' own sources, mostly GoogleTest's expanded
# macros, compile at -O1: a fifth less compile time. The code they test keeps the build's level.
target_compile_options(corvane_test_main PUBLIC $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)

# corvane_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [TIMEOUT s] [LABELS l] [ENVIRONMENT VAR=value ...])
# One executable; every GoogleTest case becomes its own CTest test so that ctest -j runs them apart.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_test_main)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
