# What a player copies into the game folder (component "jogador", the default install and the
# release zip), and the symbols that match those binaries (component "simbolos", a zip of its own
# for mod authors: `cmake --install build --component simbolos --prefix <dir>` lays it out).
install(TARGETS ZK_CrashLog
  RUNTIME DESTINATION . COMPONENT jogador LIBRARY DESTINATION . COMPONENT jogador)
install(TARGETS ZK_CrashDump RUNTIME DESTINATION . COMPONENT jogador)
install(FILES ${CMAKE_SOURCE_DIR}/ZK_CrashLog.ini ${CMAKE_SOURCE_DIR}/LEIAME.txt
  DESTINATION . COMPONENT jogador)
install(FILES ${CMAKE_SOURCE_DIR}/LEIAME-autores.txt DESTINATION . COMPONENT simbolos EXCLUDE_FROM_ALL)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  foreach(binary ZK_CrashLog ZK_CrashDump)
    install(FILES $<TARGET_FILE:${binary}>.debug $<TARGET_FILE_DIR:${binary}>/${binary}.pdb
      DESTINATION . COMPONENT simbolos EXCLUDE_FROM_ALL)
  endforeach()
endif()

# The package target builds only what the zips hold, not the tests and benchmarks of "all":
# installing no longer builds "all", and CPack first builds the shipped targets itself (under
# the same -j, through make's job server).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(zk_shipped_targets ZK_CrashLog ZK_CrashDump)
if(TARGET zklog)
  list(APPEND zk_shipped_targets zklog)
endif()
list(JOIN zk_shipped_targets " " zk_shipped_targets)
set(CPACK_INSTALL_COMMANDS
  "${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${zk_shipped_targets}")

set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL jogador simbolos)
set(CPACK_PACKAGE_FILE_NAME "ZK_CrashLog-${PROJECT_VERSION}")
set(CPACK_ARCHIVE_JOGADOR_FILE_NAME "ZK_CrashLog-${PROJECT_VERSION}")
set(CPACK_ARCHIVE_SIMBOLOS_FILE_NAME "ZK_CrashLog-${PROJECT_VERSION}-simbolos")
include(CPack)
