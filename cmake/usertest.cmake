# User-mode test programs: every tests/user/NAME.c (with NAME.S when there
# is one) is built for ARMv7-A hard-float twice, in ARM and in Thumb-2 state,
# as a static ELF executable, and packed into usertest.cpio (an initial RAM
# file system holding /usertest/arm/NAME and /usertest/thumb/NAME) that the
# run tool passes to boots asking for usertest=NAME.
set(user_dir ${CMAKE_SOURCE_DIR}/tests/user)
set(user_out ${CMAKE_BINARY_DIR}/usertest)
file(MAKE_DIRECTORY ${user_out})
file(GLOB user_programs CONFIGURE_DEPENDS ${user_dir}/*.c)
file(GLOB user_headers CONFIGURE_DEPENDS ${user_dir}/include/*.h)
set(user_runtime ${user_dir}/lib/start.S ${user_dir}/lib/ulib.c)
set(user_lds ${user_dir}/lib/user.lds)
set(user_flags
  --target=armv7a-none-eabihf -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard
  -O2 -ffreestanding -nostdlib -nostdlibinc -fno-pic -fomit-frame-pointer
  -fno-unwind-tables -fno-asynchronous-unwind-tables -Wall -Wno-unused-function
  -I${user_dir}/include
  -fuse-ld=lld -static -Wl,-T,${user_lds} -Wl,--build-id=none)

set(user_elfs)
set(user_members dir:usertest:755 dir:usertest/arm:755 dir:usertest/thumb:755)
list(SORT user_programs)
foreach(src ${user_programs})
  get_filename_component(name ${src} NAME_WE)
  set(sources ${src})
  if(EXISTS ${user_dir}/${name}.S)
    list(APPEND sources ${user_dir}/${name}.S)
  endif()
  foreach(mode arm thumb)
    file(MAKE_DIRECTORY ${user_out}/${mode})
    set(elf ${user_out}/${mode}/${name})
    add_custom_command(OUTPUT ${elf}
      COMMAND clang-19 ${user_flags} -m${mode} ${sources} ${user_runtime} -o ${elf}
      DEPENDS ${sources} ${user_runtime} ${user_lds} ${user_headers}
      COMMENT "User test program ${name} (${mode})")
    list(APPEND user_elfs ${elf})
    list(APPEND user_members file:usertest/${mode}/${name}:755:${elf})
  endforeach()
endforeach()

set(user_cpio ${CMAKE_BINARY_DIR}/usertest.cpio)
add_custom_command(OUTPUT ${user_cpio}
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkcpio.py ${user_cpio} ${user_members}
  DEPENDS ${user_elfs} ${CMAKE_SOURCE_DIR}/tools/mkcpio.py
  COMMENT "User test programs' initial RAM file system")
add_custom_target(usertest_programs ALL DEPENDS ${user_cpio})
