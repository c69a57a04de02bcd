# quillo_add_fuzzer(<name> SOURCES <files...> [INCLUDES <dirs...>] [CORPUS <dir>]
#                   [SECONDS <n>] [TEST <ctest name>])
#
# A libFuzzer target, bin/fuzz-<name>, built with clang beside the main build
# (which may use g++): the fuzz target and the code under test are compiled
# together with the fuzzer, AddressSanitizer and UBSan. ctest runs it for
# SECONDS (5 by default) on a scratch copy of CORPUS, if given; longer by hand:
#   build/bin/fuzz-<name> -max_total_time=600 [corpus folder]
# Nothing is built when QUILLO_FUZZ is off or there is no clang.
if(QUILLO_FUZZ)
  find_program(QUILLO_CLANGXX NAMES clang++ clang++-14)
  if(NOT QUILLO_CLANGXX)
    message(STATUS "clang++ not found: the fuzzers are not built")
  endif()
endif()

function(quillo_add_fuzzer name)
  if(NOT QUILLO_FUZZ OR NOT QUILLO_CLANGXX)
    return()
  endif()
  cmake_parse_arguments(FUZZ "" "CORPUS;SECONDS;TEST" "SOURCES;INCLUDES" ${ARGN})
  if(NOT FUZZ_SECONDS)
    set(FUZZ_SECONDS 5)
  endif()
  if(NOT FUZZ_TEST)
    set(FUZZ_TEST fuzz-${name})
  endif()
  set(binary ${CMAKE_BINARY_DIR}/bin/fuzz-${name})
  set(sources "")
  foreach(source ${FUZZ_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND sources ${source})
  endforeach()
  set(includes "")
  foreach(dir ${FUZZ_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
    COMMAND ${QUILLO_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -MD -MF ${binary}.d ${includes} ${sources} -o ${binary}
    DEPENDS ${sources}
    DEPFILE ${binary}.d
    COMMENT "Building the ${name} fuzzer with clang"
    VERBATIM)
  add_custom_target(fuzz-${name} ALL DEPENDS ${binary})
  set(run "${binary} -max_total_time=${FUZZ_SECONDS} -rss_limit_mb=1024 -print_final_stats=0")
  if(FUZZ_CORPUS)
    # A scratch copy of the corpus: libFuzzer adds what it finds to it.
    set(run "rm -rf fuzz-${name}-corpus && cp -r ${FUZZ_CORPUS} fuzz-${name}-corpus && ${run} fuzz-${name}-corpus")
  endif()
  add_test(NAME ${FUZZ_TEST} COMMAND sh -c "${run}" WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  math(EXPR timeout "${FUZZ_SECONDS} * 6 + 30")
  set_tests_properties(${FUZZ_TEST} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()
