# What a player copies into the game folder, and the release zip of exactly those files.
install(TARGETS ZK_CrashLog RUNTIME DESTINATION . LIBRARY DESTINATION .)
if(TARGET ZK_CrashDump)
  install(TARGETS ZK_CrashDump RUNTIME DESTINATION .)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/ZK_CrashLog.ini DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_FILE_NAME "ZK_CrashLog-${PROJECT_VERSION}")
include(CPack)
