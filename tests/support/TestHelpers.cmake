# Helpers of the tests that need no test framework, shared by the tests and
# the benchmarks: code-page and path helpers, loopback listeners, the log
# reader, process resource counts, and running a program with its output
# captured. Included from the top level whenever either is built, so that the
# benchmarks link the one library without the tests' main or GoogleTest.
add_library(halmo_test_helpers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PortListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogTail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessResources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Program.cpp)
target_include_directories(halmo_test_helpers PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(halmo_test_helpers PUBLIC ws2_32 advapi32 psapi user32)
