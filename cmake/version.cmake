# Writes OUT, a header with the git description of SOURCE_DIR ("unknown" where git or the
# repository is absent, as in a source tarball), when its text changed.
execute_process(COMMAND git -C ${SOURCE_DIR} describe --always --dirty
                OUTPUT_VARIABLE description OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0 OR description STREQUAL "")
  set(description "unknown")
endif()
set(text "#pragma once\n// Written at build time by cmake/version.cmake.\ninline constexpr const char* kVeltoVersion = \"${description}\";\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
