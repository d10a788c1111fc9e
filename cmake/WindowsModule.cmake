# The DLL as Windows users expect it: no lib prefix, the .def as the one export
# list, a version resource, and no dependency on a MinGW runtime DLL.
set_target_properties(quillarn PROPERTIES PREFIX "" IMPORT_PREFIX "")
# A snapshot carries the pre-release flag, and its commit count as the fourth number.
if(QUILLARN_SNAPSHOT)
  set(QUILLARN_VERSION_FLAGS VS_FF_PRERELEASE)
else()
  set(QUILLARN_VERSION_FLAGS 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/bridge/version.rc.in ${PROJECT_BINARY_DIR}/version.rc @ONLY)
target_sources(quillarn PRIVATE
  bridge/dllmain.cpp
  bridge/Quillarn_1_0.def
  ${PROJECT_BINARY_DIR}/version.rc)
if(MINGW)
  target_link_options(quillarn PRIVATE -static -static-libgcc -static-libstdc++)
endif()

# Quillarn_1_0.lib, the import library MSVC and Intel Fortran link against,
# made from the same .def by LLVM's dlltool (the GNU one, Quillarn_1_0.dll.a,
# comes with the link).
find_program(QUILLARN_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
             DOC "LLVM's dlltool, for the MSVC import library (Debian: llvm)")
if(QUILLARN_DLLTOOL)
  set(QUILLARN_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/lib/Quillarn_1_0.lib)
  add_custom_command(OUTPUT ${QUILLARN_MSVC_IMPORT_LIBRARY}
    COMMAND ${QUILLARN_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/bridge/Quillarn_1_0.def
            -l ${QUILLARN_MSVC_IMPORT_LIBRARY}
    DEPENDS ${PROJECT_SOURCE_DIR}/bridge/Quillarn_1_0.def
    COMMENT "Making the MSVC import library Quillarn_1_0.lib" VERBATIM)
  add_custom_target(quillarn_msvc_import_library ALL DEPENDS ${QUILLARN_MSVC_IMPORT_LIBRARY})
  install(FILES ${QUILLARN_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
elseif(QUILLARN_REQUIRE_ALL_KITS)
  message(FATAL_ERROR "No llvm-dlltool for the MSVC import library Quillarn_1_0.lib (scripts/setup installs llvm)")
else()
  message(STATUS "Leaving out the MSVC import library Quillarn_1_0.lib: no llvm-dlltool (Debian: llvm)")
endif()
