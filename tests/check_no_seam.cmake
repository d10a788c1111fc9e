cmake_minimum_required(VERSION 3.25)
# The library hosts load is built without the word seam: no trace of it, named
# or called, in the file. Its symbols (kept in this unstripped build) would name it.
file(STRINGS ${FILE} hits REGEX "word_seam|6seamed")
if(hits)
  message(FATAL_ERROR "${FILE} carries the word seam: ${hits}")
endif()
message(STATUS "no word seam in ${FILE}")
