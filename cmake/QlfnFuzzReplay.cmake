# Replays a fuzz target over fixed inputs: every file of the given folders runs once, whole (no
# truncation to the exploring length), and the test fails on the first input that crashes, leaks,
# times out or runs out of memory. Nothing is mutated, so the result depends only on the inputs.
#   cmake -DTARGET=<binary> -DINPUTS=<dir|dir|...> [-DARGS=<arg|arg|...>] -P QlfnFuzzReplay.cmake
# Lists are separated by "|" because ctest would split ";" into separate arguments.
string(REPLACE "|" ";" dirs "${INPUTS}")
string(REPLACE "|" ";" args "${ARGS}")

set(files "")
foreach(dir ${dirs})
  if(NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "input folder ${dir} does not exist")
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${dir}/*")
  list(SORT found)
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no inputs in ${INPUTS}")
endif()

# Given only files, the fuzzing engine runs each of them once and stops. The per-input limit only
# catches hangs: the heaviest regression inputs take seconds alone and several times that on a
# machine running other jobs, which must not fail the replay. An allocation that cannot
# be served returns null (or throws), as without the sanitizer: the readers must handle it.
if(DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} "allocator_may_return_null=1:$ENV{ASAN_OPTIONS}")
else()
  set(ENV{ASAN_OPTIONS} "allocator_may_return_null=1")
endif()
execute_process(COMMAND "${TARGET}" -timeout=120 -rss_limit_mb=2048 ${args} ${files} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed on one of the ${count} inputs (exit ${rc})")
endif()
message(STATUS "${count} inputs replayed")
