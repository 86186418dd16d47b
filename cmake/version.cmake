# The version of the packages and manuals: the project's VERSION, and in a
# git checkout "+gitN" after it, N being the number of commits, so that a
# build of a later commit sorts after one of an earlier commit (hashes do
# not sort).  Sets TAGWATCH_VERSION and TAGWATCH_DATE (the RFC 5322 date of
# the last commit, or of SOURCE_DATE_EPOCH, for the Debian changelog).
set(TAGWATCH_VERSION ${PROJECT_VERSION})
set(TAGWATCH_DATE "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    string(APPEND TAGWATCH_VERSION "+git${commits}")
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TAGWATCH_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A new commit or checkout moves HEAD's reflog: configure again.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    foreach(moved logs/HEAD HEAD)
      if(EXISTS ${git_dir}/${moved})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/${moved})
        break()
      endif()
    endforeach()
  endif()
endif()
if(TAGWATCH_DATE STREQUAL "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP TAGWATCH_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  else()
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt TAGWATCH_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
endif()
message(STATUS "tagwatch version ${TAGWATCH_VERSION}")
