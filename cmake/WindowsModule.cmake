# The DLL as Windows users expect it: no lib prefix, the .def as the one export
# list, a version resource, and no dependency on a MinGW runtime DLL.
set_target_properties(quillarn PROPERTIES PREFIX "" IMPORT_PREFIX "")
configure_file(${PROJECT_SOURCE_DIR}/bridge/version.rc.in ${PROJECT_BINARY_DIR}/version.rc @ONLY)
target_sources(quillarn PRIVATE
  bridge/dllmain.cpp
  bridge/Quillarn_1_0.def
  ${PROJECT_BINARY_DIR}/version.rc)
if(MINGW)
  target_link_options(quillarn PRIVATE -static -static-libgcc -static-libstdc++)
endif()
