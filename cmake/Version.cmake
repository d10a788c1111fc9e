# The version one build is named by. A release is 1.1.0 itself, and is made only
# from a commit whose CHANGELOG lists nothing under [Unreleased] and has a dated
# section for the version. Every other build is a snapshot named after its
# commit: 1.1.0-dev.N+gHASH, N the commits since the one that set the version in
# project() (counted, not described from tags, which a clone may lack).
#
# In a configure: include() it after project(); it sets QUILLARN_BUILD_VERSION
# (the name), QUILLARN_VERSION_PEP440 (the wheel's), QUILLARN_SNAPSHOT and
# QUILLARN_VERSION_BUILD (N, 0 for a release). -DQUILLARN_RELEASE=ON asks for the
# release and fails unless the CHANGELOG allows it; -DQUILLARN_VERSION_FULL=V names
# a build whose sources have no history (scripts/release copies them without it).
# As a script, it prints what such a build would be named:
#   cmake -DSOURCE=DIR [-DMODE=snapshot|release|auto] -P cmake/Version.cmake
# auto is the release where the CHANGELOG allows it, else the snapshot.

# The CHANGELOG allows a release of VERSION: OUT is empty, or says why not.
function(quillarn_release_blocker source version out)
  set(why "")
  if(NOT EXISTS ${source}/CHANGELOG.md)
    set(why "there is no CHANGELOG.md")
  else()
    file(READ ${source}/CHANGELOG.md log)
    # [Unreleased] runs to the next version's heading.
    set(unreleased "")
    string(FIND "${log}" "\n## [Unreleased]" start)
    if(start GREATER_EQUAL 0)
      math(EXPR start "${start} + 16")
      string(SUBSTRING "${log}" ${start} -1 unreleased)
      string(FIND "${unreleased}" "\n## [" end)
      if(end GREATER_EQUAL 0)
        string(SUBSTRING "${unreleased}" 0 ${end} unreleased)
      endif()
    endif()
    string(REGEX MATCH "\n[-*] " entry "${unreleased}")
    string(REPLACE "." "\\." escaped "${version}")
    if(entry)
      set(why "CHANGELOG.md lists changes under [Unreleased]")
    elseif(NOT log MATCHES "\n## \\[${escaped}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
      set(why "CHANGELOG.md has no dated section for ${version}")
    endif()
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

# The snapshot's -dev.N+gHASH, from the source's history; -dev alone without one.
function(quillarn_snapshot_suffix source out_suffix out_count)
  set(suffix "-dev")
  set(count 0)
  find_program(QUILLARN_GIT git)
  if(QUILLARN_GIT)
    execute_process(COMMAND ${QUILLARN_GIT} -C ${source} log -1 --format=%H "-Gproject.Quillarn VERSION" -- CMakeLists.txt
                    OUTPUT_VARIABLE base OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_base ERROR_QUIET)
    execute_process(COMMAND ${QUILLARN_GIT} -C ${source} rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE no_hash ERROR_QUIET)
    if(NOT no_base AND NOT no_hash AND base AND hash)
      execute_process(COMMAND ${QUILLARN_GIT} -C ${source} rev-list --count ${base}..HEAD
                      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      set(suffix "-dev.${count}+g${hash}")
    endif()
  endif()
  set(${out_suffix} "${suffix}" PARENT_SCOPE)
  set(${out_count} "${count}" PARENT_SCOPE)
endfunction()

# The name of a build of SOURCE at VERSION: MODE release, snapshot or auto.
function(quillarn_version_name source version mode out_full out_blocker out_count)
  quillarn_release_blocker(${source} ${version} blocker)
  set(count 0)
  if(mode STREQUAL "release" OR (mode STREQUAL "auto" AND NOT blocker))
    set(full ${version})
  else()
    quillarn_snapshot_suffix(${source} suffix count)
    set(full ${version}${suffix})
  endif()
  set(${out_full} ${full} PARENT_SCOPE)
  set(${out_blocker} "${blocker}" PARENT_SCOPE)
  set(${out_count} ${count} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT SOURCE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=DIR [-DMODE=snapshot|release|auto] -P Version.cmake")
  endif()
  if(NOT MODE)
    set(MODE snapshot)
  endif()
  file(READ ${SOURCE}/CMakeLists.txt lists)
  string(REGEX MATCH "project\\(Quillarn VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)" _ "${lists}")
  quillarn_version_name(${SOURCE} ${CMAKE_MATCH_1} ${MODE} full blocker count)
  if(MODE STREQUAL "release" AND blocker)
    message(FATAL_ERROR "no release: ${blocker}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${full}")
  return()
endif()

option(QUILLARN_RELEASE "Name the build the release itself (only where the CHANGELOG allows it)" OFF)
set(QUILLARN_VERSION_FULL "" CACHE STRING "The build's version where its sources carry no history (a snapshot's 1.1.0-dev.N+gHASH)")
if(QUILLARN_VERSION_FULL)
  set(quillarn_full ${QUILLARN_VERSION_FULL})
  string(REGEX MATCH "^${PROJECT_VERSION}(-dev(\\.([0-9]+)\\+g[0-9a-f]+)?)?$" _ "${quillarn_full}")
  if(NOT _)
    message(FATAL_ERROR "QUILLARN_VERSION_FULL=${quillarn_full} is not ${PROJECT_VERSION} or a snapshot of it (${PROJECT_VERSION}-dev.N+gHASH)")
  endif()
  set(quillarn_count 0)
  if(CMAKE_MATCH_3)
    set(quillarn_count ${CMAKE_MATCH_3})
  endif()
  if(quillarn_full STREQUAL PROJECT_VERSION)
    quillarn_release_blocker(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} quillarn_blocker)
    if(quillarn_blocker)
      message(FATAL_ERROR "No release ${PROJECT_VERSION}: ${quillarn_blocker}")
    endif()
  endif()
else()
  if(QUILLARN_RELEASE)
    set(quillarn_mode release)
  else()
    set(quillarn_mode snapshot)
  endif()
  quillarn_version_name(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${quillarn_mode} quillarn_full quillarn_blocker quillarn_count)
  if(QUILLARN_RELEASE AND quillarn_blocker)
    message(FATAL_ERROR "No release ${PROJECT_VERSION}: ${quillarn_blocker}")
  endif()
  # A new commit renames the build: configure again when HEAD moves.
  if(QUILLARN_GIT)
    execute_process(COMMAND ${QUILLARN_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --absolute-git-dir
                    OUTPUT_VARIABLE quillarn_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${QUILLARN_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --symbolic-full-name HEAD
                    OUTPUT_VARIABLE quillarn_head_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${QUILLARN_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --git-common-dir
                    OUTPUT_VARIABLE quillarn_common_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    if(quillarn_git_dir AND EXISTS ${quillarn_git_dir}/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillarn_git_dir}/HEAD)
      get_filename_component(quillarn_common_dir ${quillarn_common_dir} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(quillarn_head_ref AND EXISTS ${quillarn_common_dir}/${quillarn_head_ref})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quillarn_common_dir}/${quillarn_head_ref})
      endif()
    endif()
  endif()
endif()
set(QUILLARN_BUILD_VERSION ${quillarn_full})
set(QUILLARN_VERSION_BUILD ${quillarn_count})
if(quillarn_full STREQUAL PROJECT_VERSION)
  set(QUILLARN_SNAPSHOT OFF)
  set(QUILLARN_VERSION_PEP440 ${PROJECT_VERSION})
  message(STATUS "Quillarn ${quillarn_full}: the release")
else()
  set(QUILLARN_SNAPSHOT ON)
  # PEP 440 spells the snapshot 1.1.0.devN+gHASH; sources without history are
  # 1.1.0.dev0, the normal form the wheel's builder names its file by.
  string(REGEX MATCH "^([0-9.]+)-dev(\\.([0-9]+))?(\\+(.*))?$" _ "${quillarn_full}")
  set(quillarn_dev_count 0)
  if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
    set(quillarn_dev_count ${CMAKE_MATCH_3})
  endif()
  set(QUILLARN_VERSION_PEP440 "${CMAKE_MATCH_1}.dev${quillarn_dev_count}")
  if(CMAKE_MATCH_5)
    string(APPEND QUILLARN_VERSION_PEP440 "+${CMAKE_MATCH_5}")
  endif()
  message(STATUS "Quillarn ${quillarn_full}: a snapshot, not a release")
endif()
if(QUILLARN_VERSION_BUILD GREATER 65535) # the version resource's fourth field
  set(QUILLARN_VERSION_BUILD 65535)
endif()
