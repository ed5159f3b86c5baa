# Writes the Debian changelog of the native package, compressed with gzip -9n, to OUTPUT. Run
# at install time (cmake -P, or included from an install rule) with SOURCE_DIR, VERSION,
# MAINTAINER, GZIP and OUTPUT set.
#
# The entry's date is SOURCE_DATE_EPOCH when it is set, else the date of the source tree's
# last commit, else the modification time of its CMakeLists.txt: the same source gives the
# same bytes on every machine and every day.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  # Only a checkout of this source tree itself counts, not a repository that holds it.
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  set(epoch "")
  if(git_status EQUAL 0 AND NOT top STREQUAL "")
    file(REAL_PATH "${top}" top_real)
    if(top_real STREQUAL source_real)
      execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: '${epoch}'")
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

set(text "laminor (${VERSION}) unstable; urgency=medium

  * laminor and blurbex ${VERSION}.

 -- ${MAINTAINER}  ${date}
")

# Written beside OUTPUT and renamed over it, so that two installs at once never see half a file.
string(RANDOM LENGTH 12 tag)
set(plain "${OUTPUT}.${tag}")
file(WRITE "${plain}" "${text}")
execute_process(COMMAND "${GZIP}" -9n -c "${plain}" OUTPUT_FILE "${plain}.gz"
                RESULT_VARIABLE gzip_status)
file(REMOVE "${plain}")
if(NOT gzip_status EQUAL 0)
  file(REMOVE "${plain}.gz")
  message(FATAL_ERROR "gzip -9n failed on the changelog: ${gzip_status}")
endif()
file(RENAME "${plain}.gz" "${OUTPUT}")
