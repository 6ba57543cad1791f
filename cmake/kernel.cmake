# The kernel image: every source under the kernel's directories is built,
# so a new file needs no change here.
set(NORIX_RELEASE "0.1.0-norix")
set(NORIX_DEPS ${CMAKE_SOURCE_DIR}/build/deps)

find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE})
endif()

set(kernel_dirs init kernel mm lib arch/arm drivers fs block net ipc crypto security certs io_uring)
set(kernel_sources)
foreach(dir ${kernel_dirs})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND kernel_sources ${found})
endforeach()

# The early initcalls run in link order: RCU's grace-period kthread is
# spawned after ksoftirqd and before the stopper threads.
set(rcu_spawn_source ${CMAKE_SOURCE_DIR}/kernel/rcu/tree_init.cpp)
list(REMOVE_ITEM kernel_sources ${rcu_spawn_source})
list(FIND kernel_sources ${CMAKE_SOURCE_DIR}/kernel/softirq.cpp softirq_index)
math(EXPR softirq_index "${softirq_index} + 1")
list(INSERT kernel_sources ${softirq_index} ${rcu_spawn_source})

# The build's identity, shown in the banner and the UTS name.
cmake_host_system_information(RESULT build_host QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(build_user $ENV{USER})
else()
  set(build_user root)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE cc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" cc_version "${cc_version}")
execute_process(COMMAND ld.lld-19 --version OUTPUT_VARIABLE ld_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(TIMESTAMP build_date "%a %b %d %H:%M:%S UTC %Y" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/compile.h.in ${CMAKE_BINARY_DIR}/generated/compile.h @ONLY)

set(arm_flags
  -mcpu=cortex-a7 -marm -mfloat-abi=soft -mfpu=none
  -ffreestanding -nostdlibinc -fno-common -fno-pic -fno-strict-aliasing -fwrapv
  -fomit-frame-pointer -funwind-tables -mno-unaligned-access
  # Source paths in BUG sites and warnings are relative to the tree.
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Wno-unused-parameter -Wno-sign-compare -Wno-missing-field-initializers
  -Wno-c99-designator -Wno-gnu-zero-variadic-macro-arguments -Wno-zero-length-array)
set(cxx_flags -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -Wno-missing-designated-field-initializers)

# Every kernel object is compiled once and linked three times: the symbol
# table is generated from a link's symbols and linked into the next one.
# Pass 1 has an empty table; pass 2's table has its final size, so pass 2 and
# the image place every symbol alike, which the generator checks.
add_library(norix_objs OBJECT ${kernel_sources})
target_include_directories(norix_objs PRIVATE
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/arm/include
  ${CMAKE_BINARY_DIR}/generated
  # The flattened-tree library: the kernel's own libfdt_env.h first, then
  # the library's headers from the unpacked armhf package.
  ${CMAKE_SOURCE_DIR}/drivers/of/include
  ${NORIX_DEPS}/armhf/usr/include)
target_compile_definitions(norix_objs PRIVATE __KERNEL__ __NORIX__ CONFIG_ARM=1)
target_compile_options(norix_objs PRIVATE
  ${arm_flags}
  $<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}>
  $<$<COMPILE_LANGUAGE:C>:-std=gnu11>
  $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>
  -O2 -g)
include(${CMAKE_SOURCE_DIR}/cmake/usertest.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/initramfs.cmake)
set(lds ${CMAKE_SOURCE_DIR}/arch/arm/kernel/kernel.lds)
# The armhf static libraries the image links.
set(deplibs ${NORIX_DEPS}/armhf-lib/libfdt.a ${NORIX_DEPS}/armhf-lib/libz.a ${NORIX_DEPS}/armhf-lib/liblz4.a)
set(kallsyms_tool ${CMAKE_SOURCE_DIR}/tools/kallsyms/kallsyms.py)
set(kallsyms_dir ${CMAKE_BINARY_DIR}/kallsyms)

function(norix_link target table map)
  add_executable(${target} $<TARGET_OBJECTS:norix_objs> ${table})
  set_source_files_properties(${table} PROPERTIES GENERATED TRUE)
  target_compile_options(${target} PRIVATE ${arm_flags} ${cxx_flags} -O2)
  target_link_options(${target} PRIVATE
    -fuse-ld=lld -nostdlib -static -Wl,--no-undefined -Wl,-T,${lds} -Wl,-Map,${map})
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${deplibs} -Wl,--end-group)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${lds})
endfunction()

# kallsyms_table(output input-elf [--check earlier-table])
function(kallsyms_table out elf)
  add_custom_command(OUTPUT ${out}
    COMMAND llvm-nm-19 -n -C $<TARGET_FILE:${elf}> > ${out}.nm
    COMMAND python3 ${kallsyms_tool} ${out}.nm -o ${out} ${ARGN}
    DEPENDS ${elf} ${kallsyms_tool}
    COMMENT "Symbol table from ${elf}")
endfunction()

file(MAKE_DIRECTORY ${kallsyms_dir})
add_custom_command(OUTPUT ${kallsyms_dir}/table0.cpp
  COMMAND python3 ${kallsyms_tool} -o ${kallsyms_dir}/table0.cpp
  DEPENDS ${kallsyms_tool})
norix_link(norix.pass1 ${kallsyms_dir}/table0.cpp ${kallsyms_dir}/pass1.map)
kallsyms_table(${kallsyms_dir}/table1.cpp norix.pass1)
norix_link(norix.pass2 ${kallsyms_dir}/table1.cpp ${kallsyms_dir}/pass2.map)
kallsyms_table(${kallsyms_dir}/table2.cpp norix.pass2)
norix_link(norix ${kallsyms_dir}/table2.cpp ${CMAKE_BINARY_DIR}/norix.map)
# The image's own symbols must give the table it carries.
add_custom_command(TARGET norix POST_BUILD
  COMMAND llvm-nm-19 -n -C $<TARGET_FILE:norix> > ${kallsyms_dir}/final.nm
  COMMAND python3 ${kallsyms_tool} ${kallsyms_dir}/final.nm -o ${kallsyms_dir}/final.cpp
          --check ${kallsyms_dir}/table2.cpp)

add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/Image
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:norix> ${CMAKE_BINARY_DIR}/Image
  DEPENDS norix)
add_custom_target(image ALL DEPENDS ${CMAKE_BINARY_DIR}/Image)

# The boot-loader stub given to QEMU as its firmware.
add_executable(bootstub.elf ${CMAKE_SOURCE_DIR}/tools/boot/stub.S)
target_compile_options(bootstub.elf PRIVATE -mcpu=cortex-a7 -marm -D__ASSEMBLY__)
target_link_options(bootstub.elf PRIVATE -fuse-ld=lld -nostdlib -static -Wl,-Ttext=0 -Wl,-e,_start)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bootstub.bin
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:bootstub.elf> ${CMAKE_BINARY_DIR}/bootstub.bin
  DEPENDS bootstub.elf)
add_custom_target(bootstub ALL DEPENDS ${CMAKE_BINARY_DIR}/bootstub.bin)

# User-space test programs for the initial RAM file system.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/boot/CMakeLists.txt)
  add_subdirectory(tests/boot)
endif()
