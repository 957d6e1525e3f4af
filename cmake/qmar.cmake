# qmar_library(NAME [DEPS ...] [PRIVATE_DEPS ...])
#
# Builds the static library of the current folder from every *.cpp below it (internal/
# and any other subfolder included), except tests/, fuzz/ and subfolders that have a
# CMakeLists.txt of their own: each of those is a library of its own, which qmar_library
# adds (so the folder's CMakeLists.txt need not, and must not add it after qmar_library).
# The library is linked to the libraries of its row in cmake/layers.cmake; DEPS and
# PRIVATE_DEPS are for third-party targets (ours may be named there too, but only those
# of the row).
#
# It also builds one GoogleTest binary from tests/*.cpp, and one fuzz target per
# fuzz/*.cpp. In a normal build each fuzz target is linked with a driver that replays its
# checked-in corpus (fuzz/corpus/<target>/), and ctest runs that replay. With QMAR_FUZZ the
# targets are real libFuzzer binaries.

set(QMAR_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports these on inlined standard-library copies that are in bounds.
  list(APPEND QMAR_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()
set(QMAR_TESTDATA_DIR ${PROJECT_SOURCE_DIR}/testdata)

if(QMAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QMAR_TSAN)
  # The two runtimes each replace the allocator and shadow all memory: one binary holds one.
  if(QMAR_SANITIZE OR QMAR_FUZZ)
    message(FATAL_ERROR "QMAR_TSAN cannot be combined with QMAR_SANITIZE or QMAR_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Under the sanitizer's instrumentation g++ 12 takes the vector inside a moved-from
    # std::variant (the pools' small sorted maps) for one maybe used uninitialized.
    list(APPEND QMAR_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()
if(QMAR_FUZZ)
  # Undefined behaviour stops the run like a crash, so libFuzzer keeps the input that caused
  # it; with recovery a report is printed, the run goes on and nothing is kept.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

include(GoogleTest)

# ---- the layer table ----

# qmar_layer(NAME FOLDER [USES ...]): one row of cmake/layers.cmake.
function(qmar_layer name folder)
  get_property(known GLOBAL PROPERTY QMAR_LAYER_NAMES)
  if(name IN_LIST known)
    message(FATAL_ERROR "cmake/layers.cmake: ${name} has two rows")
  endif()
  foreach(dep ${ARGN})
    if(NOT dep IN_LIST known)
      message(FATAL_ERROR "cmake/layers.cmake: ${name} uses ${dep}, which has no row above it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QMAR_LAYER_NAMES ${name})
  set_property(GLOBAL PROPERTY QMAR_LAYER_FOLDER_${name} ${folder})
  set_property(GLOBAL PROPERTY QMAR_LAYER_USES_${name} ${ARGN})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Fails the configure step when `name` has no row, when its row names another folder, or
# when `deps` holds one of our libraries that the row does not allow.
function(_qmar_check_layer name deps)
  get_property(known GLOBAL PROPERTY QMAR_LAYER_NAMES)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT name IN_LIST known)
    message(FATAL_ERROR "${name} (${folder}/) has no row in cmake/layers.cmake; add one that says which libraries it may use")
  endif()
  get_property(row_folder GLOBAL PROPERTY QMAR_LAYER_FOLDER_${name})
  if(NOT row_folder STREQUAL folder)
    message(FATAL_ERROR "${name} is built in ${folder}/ but cmake/layers.cmake puts it in ${row_folder}/")
  endif()
  get_property(uses GLOBAL PROPERTY QMAR_LAYER_USES_${name})
  foreach(dep ${deps})
    if(dep IN_LIST known AND NOT dep IN_LIST uses)
      message(FATAL_ERROR "${name} may not use ${dep}: cmake/layers.cmake does not allow it")
    endif()
  endforeach()
endfunction()

function(qmar_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  _qmar_check_layer(${name} "${A_DEPS};${A_PRIVATE_DEPS}")
  get_property(uses GLOBAL PROPERTY QMAR_LAYER_USES_${name})

  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  # Folders below this one with a CMakeLists.txt of their own are libraries of their own.
  file(GLOB_RECURSE child_lists CONFIGURE_DEPENDS ${here}/*/CMakeLists.txt)
  set(children)
  foreach(list ${child_lists})
    get_filename_component(child ${list} DIRECTORY)
    set(nested FALSE)
    foreach(other ${children})
      string(FIND "${child}/" "${other}/" at)
      if(at EQUAL 0)
        set(nested TRUE)
      endif()
    endforeach()
    if(NOT nested)
      list(APPEND children ${child})
    endif()
  endforeach()
  file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${here}/*.cpp)
  set(srcs)
  foreach(src ${all_srcs})
    set(keep TRUE)
    foreach(skip ${here}/tests ${here}/fuzz ${children})
      string(FIND "${src}" "${skip}/" at)
      if(at EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND srcs ${src})
    endif()
  endforeach()

  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${uses} ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${QMAR_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY QMAR_LIBRARIES ${name})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${A_PRIVATE_DEPS} qmar_testing GTest::gtest_main GTest::gmock)
    target_compile_options(${name}_tests PRIVATE ${QMAR_WARNINGS})
    # Tests run in the build tree and find their data through testing/test_util.h, so they
    # pass whatever folder they are started from.
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST)
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${fuzzers})
    get_filename_component(target ${src} NAME_WE)
    add_executable(fuzz_${target} ${src})
    target_link_libraries(fuzz_${target} PRIVATE ${name} ${A_PRIVATE_DEPS})
    target_compile_options(fuzz_${target} PRIVATE ${QMAR_WARNINGS})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
    if(QMAR_FUZZ)
      target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(fuzz_${target} PRIVATE qmar_fuzz_replay)
      add_test(NAME fuzz_replay_${target} COMMAND fuzz_${target} ${corpus})
    endif()
  endforeach()

  # The child libraries, unless this CMakeLists.txt added one before calling qmar_library.
  get_property(added DIRECTORY ${here} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    if(NOT child IN_LIST added)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The include check over every library folder against cmake/layers.cmake, and the check's
# own test: a planted wrong include must make it fail.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME layer_check COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-layers ${PROJECT_SOURCE_DIR})
add_test(NAME layer_check_self_test
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-layers --self-test ${PROJECT_SOURCE_DIR})

# Shared test helpers and the corpus replay driver.
add_library(qmar_testing STATIC ${PROJECT_SOURCE_DIR}/testing/test_util.cpp
                                ${PROJECT_SOURCE_DIR}/testing/killed_writer.cpp)
target_include_directories(qmar_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(qmar_testing PRIVATE QMAR_TESTDATA_DIR="${QMAR_TESTDATA_DIR}"
                                                 QMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(qmar_testing PRIVATE ${QMAR_WARNINGS})

add_library(qmar_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
target_compile_options(qmar_fuzz_replay PRIVATE ${QMAR_WARNINGS})
