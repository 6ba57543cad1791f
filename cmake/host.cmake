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
set(NORIX_HOST_FLAGS -gline-tables-only -O1 -fno-strict-aliasing -fwrapv -Wall -Wno-unused-parameter -Wno-sign-compare
    -Wno-missing-field-initializers -Wno-c99-designator -Wno-gnu-zero-variadic-macro-arguments
    -Wno-zero-length-array -Wno-missing-designated-field-initializers)

# The kernel sources and the host layer in one static library per test
# target keeps each test binary small and lets a test pick what it links.
add_subdirectory(tests/host/layer)

# norix_host_test(NAME name SOURCES test.cpp... KERNEL kernel/sources.cpp... [LIBS libs...])
# The kernel sources are not compiled into the test target here: their
# objects are shared between every test that compiles them the same way
# (see norix_share_kernel_objects below), so a source used by thirty tests
# is built once, not thirty times.
function(norix_host_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;KERNEL;LIBS;DEFINES" ${ARGN})
  list(TRANSFORM T_KERNEL PREPEND ${CMAKE_SOURCE_DIR}/)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE norix_host_layer GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
  target_compile_options(${T_NAME} PRIVATE ${NORIX_SANITIZE} ${NORIX_HOST_FLAGS})
  target_link_options(${T_NAME} PRIVATE ${NORIX_SANITIZE})
  set_target_properties(${T_NAME} PROPERTIES CXX_STANDARD 20 CXX_EXTENSIONS ON
    NORIX_KERNEL_SOURCES "${T_KERNEL}")
  set_property(GLOBAL APPEND PROPERTY NORIX_HOST_TESTS ${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# Runs once every test directory has been read, so that what a directory
# adds to a test after norix_host_test (include paths, options, source
# properties such as the renamed string routines) is known. Each kernel
# source gets one object library per distinct way of compiling it; the
# key covers the test's options, definitions, include paths, libraries and
# the source's own properties in the test's directory.
function(norix_share_kernel_objects)
  get_property(tests GLOBAL PROPERTY NORIX_HOST_TESTS)
  # The host layer's usage requirements are spelled out rather than linked,
  # so that its forced include comes before a source's own (a renaming
  # header must follow the C library headers the prelude pulls in).
  get_target_property(layer_opts norix_host_layer INTERFACE_COMPILE_OPTIONS)
  list(JOIN layer_opts " " layer_opts)
  set(layer_opts "SHELL:${layer_opts}")
  get_target_property(layer_defs norix_host_layer INTERFACE_COMPILE_DEFINITIONS)
  get_target_property(layer_dirs norix_host_layer INTERFACE_INCLUDE_DIRECTORIES)
  foreach(t ${tests})
    get_target_property(sources ${t} NORIX_KERNEL_SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    set(target_flags)
    foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES LINK_LIBRARIES)
      get_target_property(${prop} ${t} ${prop})
      if(NOT ${prop})
        set(${prop})
      endif()
      string(APPEND target_flags "${prop}=${${prop}};")
    endforeach()
    get_directory_property(dir_defs DIRECTORY ${dir} COMPILE_DEFINITIONS)
    set(other_libs ${LINK_LIBRARIES})
    list(REMOVE_ITEM other_libs norix_host_layer)
    foreach(src ${sources})
      get_source_file_property(generated ${src} DIRECTORY ${dir} GENERATED)
      if(generated)
        target_sources(${t} PRIVATE ${src})
        continue()
      endif()
      get_source_file_property(src_opts ${src} DIRECTORY ${dir} COMPILE_OPTIONS)
      get_source_file_property(src_defs ${src} DIRECTORY ${dir} COMPILE_DEFINITIONS)
      if(src_opts)
        # Options repeated at target level would be folded into one by
        # CMake (two "-include"s lose one): keep the source's as one group.
        list(JOIN src_opts " " src_opts)
        set(src_opts "SHELL:${src_opts}")
      else()
        set(src_opts)
      endif()
      if(NOT src_defs)
        set(src_defs)
      endif()
      string(MD5 key "${src}|${target_flags}|${dir_defs}|${src_opts}|${src_defs}")
      string(SUBSTRING ${key} 0 12 key)
      get_filename_component(stem ${src} NAME_WE)
      set(obj norix_kobj_${stem}_${key})
      if(NOT TARGET ${obj})
        add_library(${obj} OBJECT ${src})
        set_target_properties(${obj} PROPERTIES CXX_STANDARD 20 CXX_EXTENSIONS ON
          COMPILE_OPTIONS "${COMPILE_OPTIONS};${layer_opts};${src_opts}"
          COMPILE_DEFINITIONS "${COMPILE_DEFINITIONS};${layer_defs};${dir_defs};${src_defs}"
          INCLUDE_DIRECTORIES "${INCLUDE_DIRECTORIES};${layer_dirs}")
        target_link_libraries(${obj} PRIVATE ${other_libs})
      endif()
      target_sources(${t} PRIVATE $<TARGET_OBJECTS:${obj}>)
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL norix_share_kernel_objects)

file(GLOB test_dirs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*/CMakeLists.txt)
foreach(f ${test_dirs})
  get_filename_component(d ${f} DIRECTORY)
  if(NOT d MATCHES "/layer$")
    add_subdirectory(${d})
  endif()
endforeach()

# The real-peer level's drivers: kernel code behind stdin and stdout.
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/peers ${CMAKE_BINARY_DIR}/tests/peers)
