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
# objcopy stamps the files it writes with the current time: both keep the link's time stamp
# instead, which the log's module list shows, so a symbolizer can tell matching symbols apart.
file(READ "${FILE}" bytes OFFSET 60 LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" header "${bytes}")
math(EXPR header "${header} + 8")
file(READ "${FILE}" bytes OFFSET ${header} LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" stamp "${bytes}")
math(EXPR stamp "${stamp}")
set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${stamp} "${OBJCOPY}")
run(${objcopy} --only-keep-debug "${FILE}" "${FILE}.debug")
run(${objcopy} --strip-all "--add-gnu-debuglink=${FILE}.debug" "${FILE}")
