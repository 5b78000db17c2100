# libFuzzer targets with the address and undefined-behaviour sanitizers, run by ctest for a bounded
# time. The project's compiler may not be clang, so each target is built by a custom command with
# clang++: the sources under test are instrumented, and the rest of the library (when needed) is
# linked from the static archive.

# Finds clang++ and checks once that it can link libFuzzer with the sanitizers; QLFN_FUZZ_CXX is
# empty when it cannot.
function(qlfn_fuzz_toolchain)
  if(DEFINED CACHE{QLFN_FUZZ_CXX})
    return()
  endif()
  find_program(QLFN_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
  set(cxx "")
  if(QLFN_CLANGXX)
    set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
    file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
    execute_process(COMMAND ${QLFN_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe} -o ${CMAKE_BINARY_DIR}/fuzz_probe
                    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
    if(probe_rc EQUAL 0)
      set(cxx ${QLFN_CLANGXX})
    endif()
  endif()
  if(NOT cxx)
    message(STATUS "clang++ with libFuzzer and sanitizer runtimes not found: fuzz tests are not built")
  endif()
  set(QLFN_FUZZ_CXX "${cxx}" CACHE INTERNAL "clang++ able to build fuzz targets")
endfunction()

# qlfn_fuzz_test(NAME <name> HARNESS <file> SOURCES <instrumented...> HEADERS <dependencies...>
#                INCLUDES <dirs...> [LINK_LIBRARY] SECONDS <default> MAX_LEN <bytes>
#                SEEDS <dirs...> [FIXTURE <ctest fixture>] [ARGS <extra fuzzer args...>])
# Adds the ctest <name>, which runs the target over a corpus folder and the seed folders.
function(qlfn_fuzz_test)
  cmake_parse_arguments(F "LINK_LIBRARY" "NAME;HARNESS;SECONDS;MAX_LEN;FIXTURE"
                        "SOURCES;HEADERS;INCLUDES;SEEDS;ARGS" ${ARGN})
  qlfn_fuzz_toolchain()
  if(NOT QLFN_FUZZ_CXX)
    return()
  endif()
  string(TOUPPER ${F_NAME} upper)
  set(QLFN_${upper}_SECONDS ${F_SECONDS} CACHE STRING "Seconds the ${F_NAME} test runs")

  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_target)
  set(includes "")
  foreach(dir ${F_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(link "")
  set(link_dep "")
  if(F_LINK_LIBRARY)
    set(link $<TARGET_FILE:qlfn_static> -lpthread -lm -ldl)
    set(link_dep qlfn_static)
  endif()
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${QLFN_FUZZ_CXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            ${QLFN_WARNING_FLAGS} ${QLFN_ISA_FLAGS} -I${PROJECT_SOURCE_DIR}/include ${includes}
            ${F_HARNESS} ${F_SOURCES} ${link} -o ${bin}
    DEPENDS ${F_HARNESS} ${F_SOURCES} ${F_HEADERS} ${link_dep}
    COMMENT "Building the ${F_NAME} target with ${QLFN_FUZZ_CXX}"
    VERBATIM)
  add_custom_target(${F_NAME}_build ALL DEPENDS ${bin})

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  if(NOT F_FIXTURE)
    set(F_FIXTURE ${F_NAME}_corpus)
    add_test(NAME ${F_NAME}_corpus COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus})
    set_tests_properties(${F_NAME}_corpus PROPERTIES FIXTURES_SETUP ${F_FIXTURE})
  endif()
  add_test(NAME ${F_NAME}
           COMMAND ${bin} -max_total_time=${QLFN_${upper}_SECONDS} -max_len=${F_MAX_LEN} -timeout=10 -rss_limit_mb=2048
                   ${F_ARGS} -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${corpus} ${F_SEEDS})
  set_tests_properties(${F_NAME} PROPERTIES FIXTURES_REQUIRED ${F_FIXTURE}
                       TIMEOUT 300 ENVIRONMENT "GGML_NO_BACKTRACE=1")
endfunction()
