# Values that the version text takes from the build, fixed at configure time.
set(QXDK_SOURCE_REVISION "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(QXDK_SOURCE_REVISION "${rev}")
  endif()
endif()
string(SUBSTRING "${QXDK_SOURCE_REVISION}" 0 7 QXDK_SOURCE_REVISION_SHORT)
string(TOLOWER "${CMAKE_BUILD_TYPE}" QXDK_BUILD_TYPE_NAME)
if(QXDK_SANITIZE)
  string(APPEND QXDK_BUILD_TYPE_NAME "withsanitizers")
endif()
