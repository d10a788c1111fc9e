# What `cmake --install` lays out, and so what the release archives hold
# (scripts/release): bin/ the library (Windows) and the tools, lib/ the library
# (elsewhere), the import library and the .def, include/ the header, a CMake
# package, and the documents with the license.
include(CMakePackageConfigHelpers)

install(TARGETS quillarn EXPORT QuillarnTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/quillarn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES bridge/Quillarn_1_0.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  # pkg-config's package, relocatable: it finds the rest from where it lies.
  configure_file(cmake/quillarn.pc.in ${PROJECT_BINARY_DIR}/quillarn.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quillarn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
# The README of the package is written for it, not the repository's developers' page.
install(FILES docs/README.install.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
install(FILES LICENSE CHANGELOG.md docs/reference.md docs/scenario.md docs/windows.md examples/host.c DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Hosts in languages with no kit, as a user starts from them (hosts.md builds them).
install(FILES docs/hosts.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/hosts/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/hosts PATTERN hosts.cmake EXCLUDE)
install(FILES bench/results.md bench/results.svg DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench) # the figures the README shows

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Quillarn)
install(EXPORT QuillarnTargets NAMESPACE Quillarn:: DESTINATION ${config_dir})
configure_package_config_file(cmake/QuillarnConfig.cmake.in ${PROJECT_BINARY_DIR}/QuillarnConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillarnConfigVersion.cmake COMPATIBILITY SameMajorVersion) # 1.x keeps the calls and the ABI of 1.0
install(FILES ${PROJECT_BINARY_DIR}/QuillarnConfig.cmake ${PROJECT_BINARY_DIR}/QuillarnConfigVersion.cmake
  DESTINATION ${config_dir})
