# libFuzzer targets with the address and undefined-behaviour sanitizers. ctest replays each target
# over a fixed set of inputs (its seeds and its committed regression inputs), so CI never depends on
# what a random run happens to find; tools/fuzz explores, reading the manifest each target writes.
# The project's compiler may not be clang, so each target is built by a custom command with clang++:
# the sources under test are instrumented, and the rest of the library (when needed) is linked from
# the static archive.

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

set_property(GLOBAL PROPERTY QLFN_FUZZ_ARCHIVE_LIBS "")

# Manifests are written anew at each configuration: one of a target that no longer exists goes.
file(GLOB qlfn_old_manifests ${CMAKE_BINARY_DIR}/fuzz/*.manifest)
if(qlfn_old_manifests)
  file(REMOVE ${qlfn_old_manifests})
endif()

# Libraries (as files) that members of the static archive call: a layer that links an outside
# library names it here, so fuzz targets that take part of the library from the archive link it too.
function(qlfn_fuzz_archive_libs)
  set_property(GLOBAL APPEND PROPERTY QLFN_FUZZ_ARCHIVE_LIBS ${ARGN})
endfunction()

# The instrumentation and checks of every fuzz target's code.
set(QLFN_FUZZ_COMPILE_FLAGS -std=c++17 -g -O1 -fno-sanitize-recover=all)

# qlfn_fuzz_objects(<set> SOURCES <files...> INCLUDES <dirs...> [OPTIONS <compiler flags...>])
# Compiles a part of the library instrumented as a target's own sources are, for targets whose
# inputs reach it (an imported graph reaches the kernels that compute it): a target that names the
# set in OBJECTS links these objects ahead of the static archive, so the archive's uninstrumented
# copies are never taken. One command per file, so the build compiles them in parallel; the targets
# that name a set are defined in the folder that defines it.
function(qlfn_fuzz_objects set)
  cmake_parse_arguments(O "" "" "SOURCES;INCLUDES;OPTIONS" ${ARGN})
  qlfn_fuzz_toolchain()
  if(NOT QLFN_FUZZ_CXX OR QLFN_SANITIZE)
    return()
  endif()
  set(includes "")
  foreach(dir ${PROJECT_SOURCE_DIR}/include ${O_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  set(launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  set(objects "")
  foreach(src ${O_SOURCES})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${set}/${rel}.o)
    get_filename_component(obj_dir ${obj} DIRECTORY)
    file(MAKE_DIRECTORY ${obj_dir})
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${launcher} ${QLFN_FUZZ_CXX} ${QLFN_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer-no-link,address,undefined
              ${QLFN_WARNING_FLAGS} ${QLFN_ISA_FLAGS} ${O_OPTIONS} ${includes} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Building ${rel} instrumented for fuzz targets"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set_property(GLOBAL PROPERTY QLFN_FUZZ_OBJECTS_${set} ${objects})
endfunction()

# qlfn_fuzz_test(NAME <name> HARNESS <file> SOURCES <instrumented...> HEADERS <dependencies...>
#                INCLUDES <dirs...> [DEFINES <macros...>] [OPTIONS <compiler flags...>] [LIBS <library files...>]
#                [OBJECTS <sets of qlfn_fuzz_objects...>]
#                [LINK_LIBRARY] MAX_LEN <bytes> SEEDS <dirs...> [FIXTURE <ctest fixture>] [ARGS <extra fuzzer args...>])
# Adds the ctest <name>, which runs the target once over every file of the seed folders and of the
# folder "regressions" beside the calling CMakeLists.txt (inputs that once failed; every one must
# pass). FIXTURE names the ctest fixture that writes generated seeds; when a program of that name
# exists, building the target builds it too. MAX_LEN bounds the inputs tools/fuzz makes; replayed
# inputs run whole.
function(qlfn_fuzz_test)
  cmake_parse_arguments(F "LINK_LIBRARY" "NAME;HARNESS;SECONDS;MAX_LEN;FIXTURE"
                        "SOURCES;HEADERS;INCLUDES;DEFINES;OPTIONS;LIBS;OBJECTS;SEEDS;ARGS" ${ARGN})
  if(DEFINED F_SECONDS)
    message(AUTHOR_WARNING "qlfn_fuzz_test(${F_NAME}): SECONDS is no longer used: ctest replays fixed inputs, "
                           "tools/fuzz explores for the time it is given")
  endif()
  qlfn_fuzz_toolchain()
  if(NOT QLFN_FUZZ_CXX OR QLFN_SANITIZE)
    return()
  endif()

  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_target)
  set(includes "")
  foreach(dir ${F_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  foreach(def ${F_DEFINES})
    list(APPEND includes -D${def})
  endforeach()
  set(objects "")
  foreach(set ${F_OBJECTS})
    get_property(set_objects GLOBAL PROPERTY QLFN_FUZZ_OBJECTS_${set})
    if(NOT set_objects)
      message(FATAL_ERROR "qlfn_fuzz_test(${F_NAME}): no fuzz objects named ${set}")
    endif()
    list(APPEND objects ${set_objects})
  endforeach()
  set(link ${objects} ${F_LIBS})
  set(link_dep ${objects})
  if(F_LINK_LIBRARY)
    get_property(archive_libs GLOBAL PROPERTY QLFN_FUZZ_ARCHIVE_LIBS)
    list(APPEND link $<TARGET_FILE:qlfn_internal> ${archive_libs} -lpthread -lm -ldl)
    list(APPEND link_dep qlfn_internal)
  endif()
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${QLFN_FUZZ_CXX} ${QLFN_FUZZ_COMPILE_FLAGS} -fsanitize=fuzzer,address,undefined
            ${QLFN_WARNING_FLAGS} ${QLFN_ISA_FLAGS} ${F_OPTIONS} -I${PROJECT_SOURCE_DIR}/include ${includes}
            ${F_HARNESS} ${F_SOURCES} ${link} -o ${bin}
    DEPENDS ${F_HARNESS} ${F_SOURCES} ${F_HEADERS} ${link_dep}
    COMMENT "Building the ${F_NAME} target with ${QLFN_FUZZ_CXX}"
    VERBATIM)
  add_custom_target(${F_NAME}_build ALL DEPENDS ${bin})
  if(F_FIXTURE AND TARGET ${F_FIXTURE})
    add_dependencies(${F_NAME}_build ${F_FIXTURE})
  endif()

  set(inputs ${F_SEEDS})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/regressions)
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/regressions)
  endif()
  list(REMOVE_DUPLICATES inputs)
  string(REPLACE ";" "|" inputs_arg "${inputs}")
  string(REPLACE ";" "|" args_arg "${F_ARGS}")
  add_test(NAME ${F_NAME}
           COMMAND ${CMAKE_COMMAND} -DTARGET=${bin} -DINPUTS=${inputs_arg} -DARGS=${args_arg}
                   -P ${PROJECT_SOURCE_DIR}/cmake/QlfnFuzzReplay.cmake)
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 300 ENVIRONMENT "GGML_NO_BACKTRACE=1")
  if(F_FIXTURE)
    set_tests_properties(${F_NAME} PROPERTIES FIXTURES_REQUIRED ${F_FIXTURE})
  endif()

  # One line per fact, read by tools/fuzz.
  set(manifest "target ${bin}\nbuild ${F_NAME}_build\nmax_len ${F_MAX_LEN}\n")
  foreach(arg ${F_ARGS})
    string(APPEND manifest "arg ${arg}\n")
  endforeach()
  foreach(dir ${inputs})
    string(APPEND manifest "input ${dir}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${F_NAME}.manifest "${manifest}")
endfunction()
