# Helpers for the folders: one library per folder, one test program per folder, and the
# per-module source identifiers that reports print in place of a file name.

# Gives every source of TARGET the compile definition QXDK_SOURCE_HASH: the SHA-1 of the
# source's path relative to the repository root (40 lower-case hexadecimal digits).
function(qxdk_source_ids target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\.(cpp|cc|c)$")
      if(IS_ABSOLUTE "${src}")
        set(abs "${src}")
      else()
        set(abs "${src_dir}/${src}")
      endif()
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
      string(SHA1 hash "${rel}")
      set_property(SOURCE "${src}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS QXDK_SOURCE_HASH=${hash})
    endif()
  endforeach()
endfunction()

# qxdk_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [SHARED])
# Declares the library of one folder; its headers are included as "folder/file.h".
function(qxdk_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose code is all in headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qxdk_source_ids(${name})
endfunction()

# qxdk_executable(NAME SOURCES ... DEPS ...)
function(qxdk_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # Exported symbols give the crash handler's stack trace readable function names.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  qxdk_source_ids(${name})
endfunction()

# qxdk_test(NAME SOURCES ... DEPS ...): one GoogleTest program, its cases discovered by CTest.
function(qxdk_test name)
  if(NOT QXDK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(${name} PRIVATE QXDK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                                             QXDK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                     QXDK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  qxdk_source_ids(${name})
  set(test_env "")
  if(QXDK_SANITIZE)
    # The crash-handler tests need the fatal signals to reach the program's own handlers.
    set(test_env ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                       PROPERTIES ${test_env})
endfunction()

# qxdk_folder(LIBRARY name [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [EXCLUDE ...])
# The usual folder: every .cpp of the folder goes into its library; every tests/*_test.cpp is a
# test program of its own, linked with the folder's other tests/*.cpp (shared fixtures, doubles).
function(qxdk_folder)
  cmake_parse_arguments(ARG "" "LIBRARY" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB lib_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM lib_srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  qxdk_library(${ARG_LIBRARY} SOURCES ${lib_srcs} ${ARG_EXTRA_SOURCES}
               PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  if(NOT QXDK_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
  file(GLOB support_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(test_srcs)
    list(REMOVE_ITEM support_srcs ${test_srcs})
  endif()
  set(support_lib "")
  if(support_srcs)
    set(support_lib ${ARG_LIBRARY}_test_support)
    add_library(${support_lib} STATIC ${support_srcs})
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBRARY} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${support_lib} PUBLIC QXDK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
                                                     QXDK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                     QXDK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    qxdk_source_ids(${support_lib})
  endif()
  get_filename_component(folder_name "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  foreach(t IN LISTS test_srcs)
    get_filename_component(stem "${t}" NAME_WE)
    qxdk_test(${folder_name}_${stem} SOURCES "${t}" DEPS ${ARG_LIBRARY} ${support_lib} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
