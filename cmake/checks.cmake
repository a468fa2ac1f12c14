# Checks beyond the test folders' own: the unit file check, and the libFuzzer
# targets (one executable per fuzz/*_fuzz.cpp).
#
# tests/e2e/install_units.cpp runs systemd-analyze on the installed units; it
# is its own test entry so that CTest reports it as skipped (not passed)
# where systemd-analyze is missing.
#
# The normal (g++) build configures this source tree a second time under
# BUILD/fuzz with clang (an ExternalProject built with everything else) and
# gives each target a test `fuzz.NAME` that runs it for VANTREL_FUZZ_SECONDS
# seconds (default 25) from its seeds in fuzz/corpus/NAME (fuzz/run.sh).
# That second configuration (VANTREL_FUZZ_TARGETS=ON) builds the library with
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage
# instrumentation, and fuzz/CMakeLists.txt adds the targets.
#
# clang 15 or later is needed: libstdc++ 12's <source_location> is empty under
# clang 14, which lacks __builtin_source_location.
option(VANTREL_FUZZ "Build the libFuzzer targets with clang and test each briefly" ON)
option(VANTREL_FUZZ_TARGETS "This is the clang configuration that builds the fuzz targets" OFF)

if(VANTREL_FUZZ_TARGETS)
  add_subdirectory(fuzz)
  return()
endif()
if(NOT VANTREL_BUILD_TESTS)
  return()
endif()

find_package(GTest REQUIRED)
add_executable(e2e_install_units ${CMAKE_SOURCE_DIR}/tests/e2e/install_units.cpp)
set_target_properties(e2e_install_units PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_include_directories(e2e_install_units PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
target_link_libraries(e2e_install_units PRIVATE vantrel_testsupport GTest::gtest_main)
add_test(NAME e2e.install_units COMMAND e2e_install_units)
set_tests_properties(e2e.install_units PROPERTIES LABELS e2e RUN_SERIAL TRUE
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")

if(NOT VANTREL_FUZZ)
  return()
endif()

find_program(VANTREL_FUZZ_CXX NAMES clang++-16 clang++-17 clang++-18 clang++-19 clang++-15
             DOC "clang++ for the libFuzzer targets")
set(_fuzz_runtime "")
if(VANTREL_FUZZ_CXX)
  execute_process(COMMAND ${VANTREL_FUZZ_CXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE _fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT VANTREL_FUZZ_CXX OR NOT EXISTS "${_fuzz_runtime}")
  message(WARNING "No clang++ 15 or later with libFuzzer (Debian: clang-16 libclang-rt-16-dev, "
                  "see scripts/install-deps.sh --test): the fuzz targets are not built or tested")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(vantrel_fuzz
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
  CMAKE_ARGS
    -DCMAKE_CXX_COMPILER=${VANTREL_FUZZ_CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DVANTREL_BUILD_TESTS=OFF
    -DVANTREL_FUZZ_TARGETS=ON
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

file(GLOB _fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${_fuzz_sources})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME fuzz.${name}
           COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run.sh ${name} ${CMAKE_BINARY_DIR}/fuzz/${name}
                   ${CMAKE_BINARY_DIR}/fuzz-work/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endforeach()
