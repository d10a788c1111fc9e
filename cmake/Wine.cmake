# Windows test executables run under Wine, each build in its own prefix (named
# objects are per wineserver, so builds and other Wine users stay apart).
find_program(QUILLARN_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QUILLARN_WINE NAMES wine64 wine)
find_program(QUILLARN_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(QUILLARN_WINESERVER NAMES wineserver)
if(QUILLARN_WINE AND QUILLARN_WINESERVER)
  set(QUILLARN_WINEPREFIX ${PROJECT_BINARY_DIR}/wineprefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
else()
  message(WARNING "Wine not found: the Windows tests are built but cannot run here")
endif()
