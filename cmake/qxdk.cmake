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

# qxdk_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [SHARED | OBJECT])
# Declares the library of one folder; its headers are included as "folder/file.h".
function(qxdk_library name)
  cmake_parse_arguments(ARG "SHARED;OBJECT" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose code is all in headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  elseif(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qxdk_source_ids(${name})
endfunction()

# qxdk_link_host_driver(TARGET): the driver functions that the runtime calls, for a host program.
# The runtime's library links no driver (on the device every program links the driver library);
# on the host every program links the emulated driver's objects, which sit in sim/ because the
# simulator will run their function calls. A program is the only place that chooses a driver, so
# the libraries keep to the folder graph. The device build's only programs are the runtime's tests
# and their helpers, which link the runtime's test driver (runtime/tests/device/) in its place.
function(qxdk_link_host_driver target)
  if(QXDK_DEVICE_ARCH)
    target_link_libraries(${target} PRIVATE qxdk_test_driver)
  else()
    target_link_libraries(${target} PRIVATE qxdk_host_driver)
  endif()
endfunction()

# qxdk_link_group(NAME DEPS...): an interface target that links DEPS, for a program to link in
# their place. CMake then orders the libraries as one graph, each once: listed directly on a test
# program, a folder's library in front of the test support that needs it as well would stand on
# the link line twice, once where it was listed and once after the test support.
function(qxdk_link_group name)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

# qxdk_executable(NAME SOURCES ... DEPS ...)
function(qxdk_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  qxdk_link_host_driver(${name})
  # Exported symbols give the crash handler's stack trace readable function names.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  qxdk_source_ids(${name})
endfunction()

# qxdk_folder_path(OUT): the current folder relative to the source root ("qxir", "march/interface").
function(qxdk_folder_path out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# qxdk_add_folder(PATH): adds the folder PATH (relative to the source root) once. The top-level
# list may name a subfolder before its parent (march/interface before qxir, march after inst); the
# parent's own qxdk_folder call then skips it.
function(qxdk_add_folder path)
  get_property(added GLOBAL PROPERTY QXDK_ADDED_FOLDERS)
  if(path IN_LIST added OR NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}/CMakeLists.txt")
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QXDK_ADDED_FOLDERS "${path}")
  add_subdirectory("${PROJECT_SOURCE_DIR}/${path}" "${PROJECT_BINARY_DIR}/${path}")
endfunction()

# qxdk_library_variants(NAME SOURCES ... VARIANTS variant... [DEVICE_NAME name] [PUBLIC_DEPS ...]
#                       [PRIVATE_DEPS ...])
# One source list built once per variant. Each variant's library carries the definition
# QXDK_VARIANT_<VARIANT>=1. The host variant is the static library NAME that the host programs
# link. A device variant (velna_aarch64, doraq_aarch64) is the shared library NAME_<variant>, file
# lib<DEVICE_NAME>_<variant>.so (DEVICE_NAME defaults to NAME); only the device build makes it, and
# only for the architecture of its toolchain (QXDK_DEVICE_ARCH, set by
# cmake/toolchains/<arch>-linux-gnu.cmake). Its driver functions stay undefined: they come from the
# driver library that every device program links. Asking a build for a variant it cannot make
# stops the configuration instead of building a library of the wrong kind under its name.
function(qxdk_library_variants name)
  cmake_parse_arguments(ARG "" "DEVICE_NAME" "SOURCES;VARIANTS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_VARIANTS)
    message(FATAL_ERROR "qxdk_library_variants(${name}): no VARIANTS given")
  endif()
  if(NOT ARG_DEVICE_NAME)
    set(ARG_DEVICE_NAME ${name})
  endif()
  foreach(variant IN LISTS ARG_VARIANTS)
    string(TOUPPER "${variant}" upper)
    if(variant STREQUAL "host")
      if(QXDK_DEVICE_ARCH)
        message(FATAL_ERROR "qxdk_library_variants(${name}): the device build makes no host variant")
      endif()
      set(target ${name})
      qxdk_library(${target} SOURCES ${ARG_SOURCES} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
    else()
      if(NOT QXDK_DEVICE_ARCH OR NOT variant MATCHES "_${QXDK_DEVICE_ARCH}$")
        message(FATAL_ERROR "qxdk_library_variants(${name}): variant '${variant}' needs the device cross toolchain "
                            "of its architecture (cmake/toolchains/), which this build does not configure")
      endif()
      set(target ${name}_${variant})
      qxdk_library(${target} SHARED SOURCES ${ARG_SOURCES} PUBLIC_DEPS ${ARG_PUBLIC_DEPS}
                   PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
      set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_DEVICE_NAME}_${variant})
    endif()
    if(ARG_SOURCES)
      target_compile_definitions(${target} PRIVATE QXDK_VARIANT_${upper}=1)
    endif()
  endforeach()
endfunction()

# The definitions every test program, helper program and test-support library compiles with.
# QXDK_TEST_HELPER_DIR is the folder of the helper programs (HELPER_DIR, default the current binary
# folder); QXDK_TEST_DATA_DIR the tests/data folder of SOURCE_DIR (default the current source
# folder); QXDK_TEST_EMULATOR the command words that start a program of this build on this machine,
# empty on the host (a device test that starts itself again goes through the emulator).
function(qxdk_test_definitions target scope)
  cmake_parse_arguments(ARG "" "HELPER_DIR;SOURCE_DIR" "" ${ARGN})
  if(NOT ARG_HELPER_DIR)
    set(ARG_HELPER_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  target_compile_definitions(${target} ${scope} QXDK_TEST_DATA_DIR="${ARG_SOURCE_DIR}/tests/data"
                                                QXDK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                                QXDK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                QXDK_TEST_HELPER_DIR="${ARG_HELPER_DIR}"
                                                QXDK_TEST_EMULATOR="${emulator}")
endfunction()

# qxdk_test(NAME SOURCES ... DEPS ... [PREFIX text] [HELPER_DIR dir] [SOURCE_DIR dir]): one
# GoogleTest program, its cases discovered by CTest under the names PREFIX<suite>.<case>; its test
# data is in SOURCE_DIR/tests/data (default the current source folder).
function(qxdk_test name)
  if(NOT QXDK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX;HELPER_DIR;SOURCE_DIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qxdk_link_group(${name}_links ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${name}_links GTest::gtest GTest::gmock GTest::gtest_main)
  qxdk_link_host_driver(${name})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  qxdk_test_definitions(${name} PRIVATE HELPER_DIR "${ARG_HELPER_DIR}" SOURCE_DIR "${ARG_SOURCE_DIR}")
  qxdk_source_ids(${name})
  set(test_env "")
  if(QXDK_SANITIZE)
    # The crash-handler tests need the fatal signals to reach the program's own handlers.
    set(test_env ENVIRONMENT "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
                       TEST_PREFIX "${ARG_PREFIX}" PROPERTIES ${test_env})
endfunction()

# qxdk_folder([LIBRARY name] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [EXTRA_SOURCES ...]
#             [EXCLUDE ...] [VARIANTS variant...] [DEVICE_NAME name])
# The usual folder or subfolder:
#  - every .cpp of the folder (not of its subfolders) goes into its library; LIBRARY defaults to
#    qxdk_<path with _> (march/interface: qxdk_march_interface). VARIANTS builds the library
#    through qxdk_library_variants (DEVICE_NAME names the device libraries' files). In the device
#    build each device variant gets its own test program, <path with _>_tests_<variant> with CTest
#    names "<path>.<variant>.<suite>.<case>", and its own helper programs in the folder <variant>/
#    of the binary folder; there each helper is a script that starts the device program
#    (<name>.elf beside it) under the emulator, so that tests start it as on the host.
#  - every tests/*_test.cpp goes into one test program, <path with _>_tests, linked with the
#    folder's other tests/*.cpp (fixtures, doubles) and with the shared test support; CTest names
#    its cases "<path>.<suite>.<case>".
#  - every tests/helpers/<name>.cpp is a plain program of its own, <path with _>_<name>, built
#    beside the test program for tests that run it as a child process; the tests find it at
#    QXDK_TEST_HELPER_DIR "/<path with _>_<name>".
#  - SUBFOLDERS (low to high) are subfolders without a CMakeLists.txt whose .cpp files join the
#    folder's library, for a folder that keeps one library (one per variant) but holds each concern
#    in a subfolder with a Layout row of its own. Each subfolder's tests make a test program of
#    their own, <path with _>_<sub>_tests with CTest names "<path>/<sub>.<suite>.<case>" (in the
#    device build ..._tests_<variant>, "<path>/<sub>.<variant>.<suite>.<case>"), and its helper
#    programs are <path with _>_<sub>_<name>. The fixtures of a subfolder's tests (its other
#    tests/*.cpp) are compiled once and linked into its own test program and into those of the
#    subfolders after it and of the folder itself, whose tests may use them.
#  - every subfolder with a CMakeLists.txt is added next, unless the top-level list names it (it
#    added it already, or adds it later, above other folders).
function(qxdk_folder)
  cmake_parse_arguments(ARG "" "LIBRARY;DEVICE_NAME"
                        "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES;EXCLUDE;VARIANTS;SUBFOLDERS" ${ARGN})
  qxdk_folder_path(path)
  string(REPLACE "/" "_" flat "${path}")
  if(NOT ARG_LIBRARY)
    set(ARG_LIBRARY qxdk_${flat})
  endif()
  file(GLOB lib_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(sub IN LISTS ARG_SUBFOLDERS)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt")
      message(FATAL_ERROR "qxdk_folder: ${path}/${sub} has a CMakeLists.txt of its own; SUBFOLDERS join the library of ${path}")
    endif()
    file(GLOB sub_srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp")
    list(APPEND lib_srcs ${sub_srcs})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM lib_srcs "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(ARG_VARIANTS)
    qxdk_library_variants(${ARG_LIBRARY} SOURCES ${lib_srcs} ${ARG_EXTRA_SOURCES} VARIANTS ${ARG_VARIANTS}
                          DEVICE_NAME ${ARG_DEVICE_NAME} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    qxdk_library(${ARG_LIBRARY} SOURCES ${lib_srcs} ${ARG_EXTRA_SOURCES}
                 PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  endif()

  if(QXDK_BUILD_TESTS)
    # The variants under test: the folder's one library ("-"), or in the device build each device
    # library.
    set(test_variants "")
    if(QXDK_DEVICE_ARCH AND ARG_VARIANTS)
      set(test_variants ${ARG_VARIANTS})
    endif()
    if(NOT test_variants)
      set(test_variants "-")
    endif()
    # The folders whose tests make a test program: the subfolders, low to high, then the folder.
    set(test_folders ${ARG_SUBFOLDERS} ".")
    foreach(variant IN LISTS test_variants)
      if(variant STREQUAL "-")
        set(suffix "")
        set(library ${ARG_LIBRARY})
        set(helper_dir "${CMAKE_CURRENT_BINARY_DIR}")
      else()
        set(suffix "_${variant}")
        set(library ${ARG_LIBRARY}_${variant})
        set(helper_dir "${CMAKE_CURRENT_BINARY_DIR}/${variant}")
      endif()
      set(deps ${library} ${ARG_TEST_DEPS})
      if(NOT ARG_LIBRARY STREQUAL "qxdk_testsupport")
        list(APPEND deps qxdk_testsupport)
      endif()
      qxdk_link_group(${flat}_test_links${suffix} ${deps})
      # The fixtures of the test folders so far, which the later test programs link as well.
      set(fixtures "")
      foreach(test_folder IN LISTS test_folders)
        if(test_folder STREQUAL ".")
          set(test_dir "${CMAKE_CURRENT_SOURCE_DIR}")
          set(test_path "${path}")
          set(test_flat "${flat}")
        else()
          set(test_dir "${CMAKE_CURRENT_SOURCE_DIR}/${test_folder}")
          set(test_path "${path}/${test_folder}")
          set(test_flat "${flat}_${test_folder}")
        endif()
        if(suffix)
          set(prefix "${test_path}.${variant}.")
        else()
          set(prefix "${test_path}.")
        endif()
        file(GLOB test_srcs CONFIGURE_DEPENDS "${test_dir}/tests/*_test.cpp")
        file(GLOB helper_srcs CONFIGURE_DEPENDS "${test_dir}/tests/helpers/*.cpp")
        file(GLOB support_srcs CONFIGURE_DEPENDS "${test_dir}/tests/*.cpp")
        foreach(src IN LISTS test_srcs)
          list(REMOVE_ITEM support_srcs "${src}")
        endforeach()
        if(support_srcs AND ARG_SUBFOLDERS)
          set(fixture_target ${test_flat}_test_fixtures${suffix})
          add_library(${fixture_target} OBJECT ${support_srcs})
          target_link_libraries(${fixture_target} PRIVATE ${flat}_test_links${suffix} GTest::gtest GTest::gmock)
          qxdk_test_definitions(${fixture_target} PRIVATE HELPER_DIR "${helper_dir}" SOURCE_DIR "${test_dir}")
          qxdk_source_ids(${fixture_target})
          list(APPEND fixtures "$<TARGET_OBJECTS:${fixture_target}>")
          set(support_srcs "")
        endif()
        set(helpers "")
        foreach(src IN LISTS helper_srcs)
          get_filename_component(stem "${src}" NAME_WE)
          set(helper ${test_flat}_${stem}${suffix})
          add_executable(${helper} "${src}")
          target_link_libraries(${helper} PRIVATE ${flat}_test_links${suffix})
          qxdk_link_host_driver(${helper})
          set_target_properties(${helper} PROPERTIES ENABLE_EXPORTS ON)
          if(suffix)
            # The program is <name>.elf; <name> is the script that starts it under the emulator.
            set_target_properties(${helper} PROPERTIES OUTPUT_NAME ${test_flat}_${stem}.elf
                                                       RUNTIME_OUTPUT_DIRECTORY "${helper_dir}")
            list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
            set(script "#!/bin/sh\n# Starts the device helper program beside this script under the emulator.\n")
            string(APPEND script "exec ${emulator} \"${helper_dir}/${test_flat}_${stem}.elf\" \"$@\"\n")
            file(GENERATE OUTPUT "${helper_dir}/${test_flat}_${stem}" CONTENT "${script}"
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
          endif()
          qxdk_test_definitions(${helper} PRIVATE HELPER_DIR "${helper_dir}" SOURCE_DIR "${test_dir}")
          qxdk_source_ids(${helper})
          list(APPEND helpers ${helper})
        endforeach()
        if(test_srcs)
          qxdk_test(${test_flat}_tests${suffix} SOURCES ${test_srcs} ${support_srcs} ${fixtures}
                    DEPS ${flat}_test_links${suffix} PREFIX "${prefix}" HELPER_DIR "${helper_dir}"
                    SOURCE_DIR "${test_dir}")
          if(helpers)
            add_dependencies(${test_flat}_tests${suffix} ${helpers})
          endif()
        endif()
      endforeach()
    endforeach()
  endif()

  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(child IN LISTS children)
    get_filename_component(child_name "${child}" NAME)
    if(IS_DIRECTORY "${child}" AND NOT child_name STREQUAL "tests" AND EXISTS "${child}/CMakeLists.txt"
       AND NOT "${path}/${child_name}" IN_LIST QXDK_FOLDERS)
      qxdk_add_folder("${path}/${child_name}")
    endif()
  endforeach()
endfunction()
