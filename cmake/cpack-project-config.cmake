# Read by CPack when it packs: the archives' entries get the time of the last commit,
# so that every clone of one commit packs the same bytes. SOURCE_DATE_EPOCH, where it is
# set already, is kept; a tree that is no clone gets the files' own times.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_PERSON_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit_time)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
