# qmar_library(NAME [DEPS ...] [PRIVATE_DEPS ...])
#
# Builds the static library of the current directory from its *.cpp files (and those of
# internal/ and platform/), one GoogleTest binary from tests/*.cpp, and one fuzz target per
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
if(QMAR_FUZZ)
  # Undefined behaviour stops the run like a crash, so libFuzzer keeps the input that caused
  # it; with recovery a report is printed, the run goes on and nothing is kept.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

include(GoogleTest)

function(qmar_library name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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
endfunction()

# Shared test helpers and the corpus replay driver.
add_library(qmar_testing STATIC ${PROJECT_SOURCE_DIR}/testing/test_util.cpp)
target_include_directories(qmar_testing PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(qmar_testing PRIVATE QMAR_TESTDATA_DIR="${QMAR_TESTDATA_DIR}"
                                                 QMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_compile_options(qmar_testing PRIVATE ${QMAR_WARNINGS})

add_library(qmar_fuzz_replay STATIC ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
target_compile_options(qmar_fuzz_replay PRIVATE ${QMAR_WARNINGS})
