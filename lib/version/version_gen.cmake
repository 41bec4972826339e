# Writes version_data.h from git; rewrites it only when a value changed.
# Inputs: SOURCE_DIR, OUTPUT.
macro(git_value var)
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE ${var} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(${var} "")
  endif()
endmacro()
git_value(hash rev-parse --short=8 HEAD)
git_value(branch rev-parse --abbrev-ref HEAD)
git_value(tag describe --tags --abbrev=0)
git_value(origin config --get remote.origin.url)
git_value(status status --porcelain --untracked-files=no)
if(hash STREQUAL "")
  set(hash "unknown")
endif()
if(branch STREQUAL "")
  set(branch "unknown")
endif()
if(tag STREQUAL "")
  set(tag "0.1.0-dev")
endif()
if(status STREQUAL "")
  set(dirty false)
else()
  set(dirty true)
endif()
string(REGEX REPLACE "//[^@/]*@" "//" origin "${origin}")
string(TIMESTAMP date "%Y-%m-%d")
set(content "// Generated at build time; do not edit.
#pragma once
#define VERSION_GIT_HASH \"${hash}\"
#define VERSION_GIT_BRANCH \"${branch}\"
#define VERSION_BUILD_DATE \"${date}\"
#define VERSION_TAG \"${tag}\"
#define VERSION_TARGET 0
#define VERSION_DIRTY ${dirty}
#define VERSION_FIRMWARE_ORIGIN \"Host\"
#define VERSION_GIT_ORIGIN \"${origin}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
