# person_write_notices(FILE LINE_END LIBRARY...): writes FILE, the licence notices of the
# libraries that the static link copies into the program: each library's package (as
# dpkg knows it), that package's copyright file, and the common licence texts that the
# copyright files point to, each once, with LINE_END ("\n" or "\r\n") at the end of each
# line. Sets PERSON_NOTICES in the caller's scope to FILE where it could be written, and
# to nothing, with a warning, where a library belongs to no package that dpkg knows.
function(person_write_notices file line_end)
  set(PERSON_NOTICES "" PARENT_SCOPE)
  set(table "")
  set(copyrights "")
  foreach(library IN LISTS ARGN)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND dpkg-query --search "${path}" OUTPUT_VARIABLE owner
                    RESULT_VARIABLE failed ERROR_QUIET)
    # "package[:architecture]: path"
    string(REGEX MATCH "^[^:]+" package "${owner}")
    set(copyright /usr/share/doc/${package}/copyright)
    if(failed OR NOT package OR NOT EXISTS ${copyright})
      message(WARNING "No package's copyright file names ${path}, so the release has no "
                      "licence notices and cannot be packed")
      return()
    endif()
    string(APPEND table "  ${library}, from the package ${package}\n")
    file(REAL_PATH ${copyright} copyright)
    list(APPEND copyrights ${copyright})
  endforeach()
  list(REMOVE_DUPLICATES copyrights)

  set(texts "")
  set(licences "")
  foreach(copyright IN LISTS copyrights)
    file(READ ${copyright} text)
    string(APPEND texts "\n==== ${copyright}\n\n${text}")
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]" named "${text}")
    foreach(licence IN LISTS named)
      if(EXISTS ${licence})
        file(REAL_PATH ${licence} licence)
        list(APPEND licences ${licence})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES licences)
  foreach(licence IN LISTS licences)
    file(READ ${licence} text)
    string(APPEND texts "\n==== ${licence}\n\n${text}")
  endforeach()

  set(notices "${PROJECT_NAME} ${PROJECT_VERSION} is linked statically with these libraries:\n\n")
  string(APPEND notices "${table}\nTheir packages' copyright files follow, then the licences "
                        "that these name.\n${texts}")
  string(REPLACE "\n" "${line_end}" notices "${notices}")
  file(WRITE ${file} "${notices}")
  set(PERSON_NOTICES ${file} PARENT_SCOPE)
endfunction()
