# Host unit tests: real kernel sources compiled for the build machine with
# the address and undefined-behaviour sanitizers, over the host layer in
# tests/host/layer (allocation, locks, RCU, per-CPU data, printk sink).
enable_testing()
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

set(NORIX_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(NORIX_HOST_FLAGS -g -O1 -fno-strict-aliasing -fwrapv -Wall -Wno-unused-parameter -Wno-sign-compare
    -Wno-missing-field-initializers -Wno-c99-designator -Wno-gnu-zero-variadic-macro-arguments
    -Wno-zero-length-array -Wno-missing-designated-field-initializers)

# The kernel sources and the host layer in one static library per test
# target keeps each test binary small and lets a test pick what it links.
add_subdirectory(tests/host/layer)

# norix_host_test(NAME name SOURCES test.cpp... KERNEL kernel/sources.cpp... [LIBS libs...])
function(norix_host_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;KERNEL;LIBS;DEFINES" ${ARGN})
  list(TRANSFORM T_KERNEL PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(${T_NAME} ${T_SOURCES} ${T_KERNEL})
  target_link_libraries(${T_NAME} PRIVATE norix_host_layer GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
  target_compile_options(${T_NAME} PRIVATE ${NORIX_SANITIZE} ${NORIX_HOST_FLAGS})
  target_link_options(${T_NAME} PRIVATE ${NORIX_SANITIZE})
  set_target_properties(${T_NAME} PROPERTIES CXX_STANDARD 20 CXX_EXTENSIONS ON)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

file(GLOB test_dirs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*/CMakeLists.txt)
foreach(f ${test_dirs})
  get_filename_component(d ${f} DIRECTORY)
  if(NOT d MATCHES "/layer$")
    add_subdirectory(${d})
  endif()
endforeach()

# The real-peer level's drivers: kernel code behind stdin and stdout.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/peers ${CMAKE_BINARY_DIR}/tests/peers)
