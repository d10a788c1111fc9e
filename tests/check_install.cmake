cmake_minimum_required(VERSION 3.25)
# Installs the build into a fresh prefix, builds the consumer project against the
# package found there, and runs both consumers with no companion around.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK -DKITS [-DTOOLCHAIN] [-DEMULATOR] [-DC_FLAGS -DCXX_FLAGS -DLINK_FLAGS]
# The flags are the build's own, so a sanitizer build links its consumers too.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/quillarn.h lib/cmake/Quillarn/QuillarnConfig.cmake share/doc/Quillarn/README.md share/doc/Quillarn/reference.md share/doc/Quillarn/scenario.md share/doc/Quillarn/windows.md)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "install lacks ${f}")
  endif()
endforeach()
# Every relative link and image in the installed documents must land on an installed file.
file(GLOB_RECURSE docs ${prefix}/share/*.md)
foreach(doc IN LISTS docs)
  file(READ ${doc} text)
  # Brackets and semicolons would split the matches as a list: mark the links instead.
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "](" "<link>" text "${text}")
  string(REGEX MATCHALL "<link>[^):# ]+\\)" links "${text}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE "^<link>(.*)\\)$" "\\1" target "${link}")
    get_filename_component(dir ${doc} DIRECTORY)
    # A build without the kits (the sanitizer presets) installs none of their pages.
    if(NOT KITS AND target MATCHES "(^|/)quillarn/[a-z]+/")
      continue()
    endif()
    if(NOT EXISTS ${dir}/${target})
      message(FATAL_ERROR "${doc} points at ${target}, which is not installed")
    endif()
  endforeach()
endforeach()
# The package's own documents speak of the package: no path that only the
# repository has (its scripts, build folders, sources of the kits and tests).
set(package_docs share/doc/Quillarn/README.md share/doc/Quillarn/reference.md share/doc/Quillarn/scenario.md share/doc/Quillarn/windows.md)
if(KITS)
  list(APPEND package_docs share/quillarn/fortran/README.md share/quillarn/pascal/README.md
              share/quillarn/python/README.md share/quillarn/csharp/README.md share/quillarn/vba/README.md)
endif()
foreach(doc IN LISTS package_docs)
  file(READ ${prefix}/${doc} text)
  string(REGEX MATCH "(^|[^/A-Za-z0-9_.-])(scripts|build|bindings|tests|examples|docs)/[A-Za-z]" found "${text}")
  if(found)
    message(FATAL_ERROR "${doc} names a path of the repository: '${found}'")
  endif()
  if(text MATCHES "wine-run")
    message(FATAL_ERROR "${doc} names the build's wine-run")
  endif()
endforeach()
if(TOOLCHAIN)
  foreach(f bin/Quillarn_1_0.dll lib/Quillarn_1_0.dll.a lib/Quillarn_1_0.def)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "install lacks ${f}")
    endif()
  endforeach()
  # Cross toolchains look for packages under their find root only: name it.
  set(toolchain_arg -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DQuillarn_DIR=${prefix}/lib/cmake/Quillarn)
endif()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=Release ${toolchain_arg} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/build)
foreach(exe consumer_c consumer_cpp)
  if(EMULATOR)
    file(COPY ${prefix}/bin/Quillarn_1_0.dll DESTINATION ${WORK}/build) # found beside the program
    run(${EMULATOR} ${WORK}/build/${exe}.exe)
  else()
    run(${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${WORK} ${WORK}/build/${exe})
  endif()
  message(STATUS "${exe}: ${out}")
endforeach()
