# person_output_lines(HEADER): writes HEADER, a C and C++ header that holds the program's
# output, as tests/output.txt has it, a line each: PersonOutputLines[], each line's
# bytes and their count. A change to the file configures the build again.
function(person_output_lines header)
  set(file ${PROJECT_SOURCE_DIR}/tests/output.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  if(NOT text MATCHES "\n$")
    message(FATAL_ERROR "${file} does not end in a line feed")
  endif()
  # C's escapes, and no semicolon left to split CMake's list of lines.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE ";" "\\073" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(entries "")
  foreach(line IN LISTS lines)
    string(APPEND entries "    {\"${line}\\n\", sizeof \"${line}\\n\" - 1},\n")
  endforeach()
  set(content "/* The program's output, a line each, made from tests/output.txt. */
#include <stddef.h>

static const struct {
  const char *Bytes;
  size_t Size;
} PersonOutputLines[] = {
${entries}};
")
  # Written only when it changes, so that what includes it is not built again for nothing.
  if(EXISTS ${header})
    file(READ ${header} old)
  endif()
  if(NOT "${old}" STREQUAL "${content}")
    file(WRITE ${header} "${content}")
  endif()
endfunction()
