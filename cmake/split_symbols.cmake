# Run after each link of a shipped binary (see zk_ship_binary): moves the linker's PDB next to the
# binary, copies the DWARF into <binary>.debug and strips the binary, which keeps a debug link
# (name and CRC) to that file. Its CodeView record (GUID, age, PDB name) matches both files.
# Arguments: FILE (the binary), PDB (file name), LINK_DIRS (where the linker may have put it),
# OBJCOPY.
get_filename_component(out_dir "${FILE}" DIRECTORY)
foreach(dir ${LINK_DIRS})
  if(EXISTS "${dir}/${PDB}" AND NOT "${dir}" STREQUAL "${out_dir}")
    file(RENAME "${dir}/${PDB}" "${out_dir}/${PDB}")
    break()
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()
run("${OBJCOPY}" --only-keep-debug "${FILE}" "${FILE}.debug")
run("${OBJCOPY}" --strip-all "--add-gnu-debuglink=${FILE}.debug" "${FILE}")
