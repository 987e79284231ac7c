# Makes a DOS .COM program of a target built by cmake/dos.cmake: the host
# layer's start-up, calls and headers, linked at offset 0x100 into an ELF
# file for the tools (TARGET.elf) and copied out as the bare program
# (TARGET.com) that DOS loads.
set(CMPCPY_DOS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(cmpcpy_dos_program target)
  target_sources(${target} PRIVATE ${CMPCPY_DOS_DIR}/dos.cpp)
  # Small code over fast code, whatever the build type: the program is
  # loaded whole for every run, and its loops wait on DOS, not on the CPU.
  target_compile_options(${target} PRIVATE -Os)
  target_include_directories(${target} PRIVATE ${CMPCPY_DOS_DIR}/include)
  target_link_options(${target} PRIVATE -T ${CMPCPY_DOS_DIR}/com.ld)
  set_target_properties(${target} PROPERTIES SUFFIX .elf
    LINK_DEPENDS ${CMPCPY_DOS_DIR}/com.ld)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${target}>
            $<TARGET_FILE_DIR:${target}>/${target}.com
    BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/${target}.com
    COMMENT "Making the DOS program ${target}.com")
endfunction()
