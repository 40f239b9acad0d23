# What a user gets: on Windows the program with a short text and the licences beside
# it, as command-line tools ship there, in Windows's line ends; elsewhere the program,
# its manual page and the licences, in the usual folders. The texts carry the project's version, and the page and the
# archive's entries the one time that cmake/release-time.cmake reads, at the configure
# and again at every build, so that every build of a commit makes the same release.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PERSON_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}" CACHE STRING
      "SOURCE_DATE_EPOCH as the configure saw it, for a build that does not see it" FORCE)
endif()
set(release_time ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${PROJECT_BINARY_DIR}
    -DVERSION=${PROJECT_VERSION} -DCONFIGURED_EPOCH=${PERSON_SOURCE_DATE_EPOCH})
set(release_time_script -P ${PROJECT_SOURCE_DIR}/cmake/release-time.cmake)
execute_process(COMMAND ${release_time} ${release_time_script} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(release_time ALL COMMAND ${release_time} -DQUIET=ON ${release_time_script}
  BYPRODUCTS ${PROJECT_BINARY_DIR}/release-time ${PROJECT_BINARY_DIR}/doc/person.1 VERBATIM)
configure_file(doc/README.txt.in doc/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE doc/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

# The libraries that a static link copies into the program, whose licences come with it.
include(cmake/notices.cmake)
set(PERSON_NOTICES "")
if(WIN32)
  person_write_notices(${PROJECT_BINARY_DIR}/doc/NOTICES.txt "\r\n" libstdc++.a libgcc.a
                       libgcc_eh.a libmingw32.a libmingwex.a libmsvcrt.a libwinpthread.a)
elseif(PERSON_STATIC)
  person_write_notices(${PROJECT_BINARY_DIR}/doc/NOTICES "\n" libc.a libstdc++.a libgcc.a
                       libgcc_eh.a)
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  install(TARGETS person RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/doc/README.txt ${PROJECT_BINARY_DIR}/doc/LICENSE.txt
                ${PERSON_NOTICES} DESTINATION .)
  set(own_folder "")
  set(archive_system Windows-${CMAKE_SYSTEM_PROCESSOR})
  set(archive_format zip)
else()
  include(GNUInstallDirs)
  install(TARGETS person RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/doc/person.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES LICENSE ${PERSON_NOTICES} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(own_folder ${CMAKE_INSTALL_DOCDIR})
  # A toolchain may name the system otherwise than its processor (armhf for arm).
  if(NOT PERSON_ARCHIVE_PROCESSOR)
    set(PERSON_ARCHIVE_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(archive_system Linux-${PERSON_ARCHIVE_PROCESSOR})
  set(archive_format tar.gz)
endif()

# Removes what the last `cmake --install` of this build put in place, under the DESTDIR
# that it used, which it records beside its manifest as it was given and as a full path
# (a relative one is the install's working folder's).
set(destdir_record ${PROJECT_BINARY_DIR}/install_destdir.txt)
install(CODE "set(person_destdir_record [[${destdir_record}]])")
install(CODE [[
  set(absolute "")
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    file(REAL_PATH "$ENV{DESTDIR}" absolute)
  endif()
  file(WRITE "${person_destdir_record}" "$ENV{DESTDIR}\n${absolute}\n")
]])
add_custom_target(uninstall
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/uninstall.sh ${PROJECT_BINARY_DIR} "${own_folder}"
  VERBATIM)

# The archive for users of the system: build/PRESET/person-VERSION-SYSTEM.tar.gz or .zip.
# A statically linked program is packed only with its licence notices.
set(archive person-${PROJECT_VERSION}-${archive_system})
if(PERSON_NOTICES OR NOT (WIN32 OR PERSON_STATIC))
  add_custom_target(archive
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/pack.sh ${PROJECT_BINARY_DIR} ${archive}
            ${archive_format}
    DEPENDS person release_time VERBATIM)
else()
  add_custom_target(archive
    COMMAND ${CMAKE_COMMAND} -E echo
            "${archive} is not packed: its licence notices were not found (see the configure)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endif()
