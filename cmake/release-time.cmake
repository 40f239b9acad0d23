# Reads the one time that dates a release, the manual page and the archive's entries
# alike, and writes it to BINARY/release-time, and the page, dated on its day, to
# BINARY/doc/person.1; each file only when it changes. The configure runs it, and so
# does every build, so that a kept build tree follows a new commit.
#
# cmake -DSOURCE=DIR -DBINARY=DIR -DVERSION=X.Y.Z [-DCONFIGURED_EPOCH=N] [-DQUIET=ON]
#       -P release-time.cmake
#
# The time, first found first: SOURCE_DATE_EPOCH as the build sees it, or as the
# configure saw it (CONFIGURED_EPOCH); the commit's that `git archive` wrote into
# commit-time.txt, the commit that the sources are, whatever repository holds them; the
# last commit's, from git where SOURCE is the top of its own work tree (never from a
# repository that holds the sources in a folder of its own); else now, which the
# configure says (QUIET keeps the build from saying it again), since such a release is
# not the same from one build to the next.
set(time "$ENV{SOURCE_DATE_EPOCH}")
if(time STREQUAL "")
  set(time "${CONFIGURED_EPOCH}")
endif()
if(time STREQUAL "")
  file(READ "${CMAKE_CURRENT_LIST_DIR}/commit-time.txt" time)
  string(STRIP "${time}" time)
  # In a clone the file holds git's placeholder, which only an archive fills in.
  if(NOT time MATCHES "^[0-9]+$")
    set(time "")
  endif()
endif()
if(time STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%ct
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(time STREQUAL "")
  string(TIMESTAMP time "%s" UTC)
  if(NOT QUIET)
    message(NOTICE "-- No commit time (no SOURCE_DATE_EPOCH, git work tree or archive's "
                   "time): a release is dated at its build, and is not reproducible")
  endif()
endif()
if(NOT time MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${time}\", not a count of seconds")
endif()

set(ENV{SOURCE_DATE_EPOCH} "${time}")
string(TIMESTAMP PERSON_DATE "%Y-%m-%d" UTC)
set(PROJECT_VERSION "${VERSION}")
configure_file("${SOURCE}/doc/person.1.in" "${BINARY}/doc/person.1" @ONLY)
file(CONFIGURE OUTPUT "${BINARY}/release-time" CONTENT "${time}\n")
