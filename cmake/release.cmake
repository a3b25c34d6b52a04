# What every shipped binary gets: the version resource, and with the GNU toolchain symbols kept
# aside. The link writes a CodeView debug-directory record naming <target>.pdb with this link's
# GUID and age, and the PDB itself (public names, for Windows debuggers); after the link the DWARF
# (for lldb, gdb, addr2line, llvm-symbolizer) moves to <file>.debug and the binary is stripped.
# MSVC writes its own PDB and record with /DEBUG.
configure_file(${CMAKE_SOURCE_DIR}/cmake/zk_version.h.in ${CMAKE_BINARY_DIR}/generated/zk_version.h)

function(zk_ship_binary target version_rc)
  target_sources(${target} PRIVATE ${version_rc})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--pdb=${target}.pdb)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DPDB=${target}.pdb
      "-DLINK_DIRS=${CMAKE_CURRENT_BINARY_DIR};${CMAKE_BINARY_DIR}" -DOBJCOPY=${CMAKE_OBJCOPY}
      -P ${CMAKE_SOURCE_DIR}/cmake/split_symbols.cmake
    VERBATIM)
endfunction()
