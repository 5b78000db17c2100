# QLFN_SANITIZE: the second CI configuration. Every target is built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and any report aborts the program, so a test that touches memory it
# does not own, leaks, or meets undefined behaviour fails. tools/run-tests runs the suite in both
# configurations.
# Left out here: the fuzz targets (already built with both sanitizers and replayed in the plain
# configuration) and the ThreadSanitizer check, which cannot share a program with AddressSanitizer.
option(QLFN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QLFN_SANITIZE)
  # The instrumentation makes GCC's may-be-uninitialized analysis report paths that cannot run (its
  # manual warns of it); the plain configuration keeps the warning. Enum values are not checked:
  # the flat C interfaces take enums from C callers, for whom every int is a valid value, and the
  # library checks their range itself (which loading them as C++ enums would already call undefined).
  # float-cast-overflow is named apart: GCC's "undefined" group leaves it out, so a NaN or an
  # out-of-range float cast to an integer would otherwise go unseen.
  set(QLFN_SANITIZE_CHECKS -fsanitize=address,undefined,float-cast-overflow)
  set(QLFN_SANITIZE_FLAGS ${QLFN_SANITIZE_CHECKS} -fno-sanitize=enum -fno-sanitize-recover=all
      -fno-omit-frame-pointer -Wno-maybe-uninitialized)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${QLFN_SANITIZE_FLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=$<JOIN:${QLFN_SANITIZE_FLAGS},$<COMMA>>>")
  # The checks' records hold a relocated pointer each, over a million in the library: packed, they
  # take a fraction of their 24 bytes apiece. Layers are not interposed (their symbols are visible
  # here only so that the tests can link the library shared), so they are compiled as if hidden.
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fno-semantic-interposition>")
  add_link_options(${QLFN_SANITIZE_CHECKS} -Wl,-z,pack-relative-relocs)
endif()
if(QLFN_SANITIZE)
  # ctest reads this before any test runs, so every test gets the options, however ctest is called.
  # A failed allocation returns null (and new throws), as without the sanitizers: tests check that
  # huge requests fail cleanly.
  file(WRITE ${CMAKE_BINARY_DIR}/sanitizer-options.cmake
       "set(ENV{ASAN_OPTIONS} \"allocator_may_return_null=1:detect_leaks=1:strict_string_checks=1\")\n"
       "set(ENV{UBSAN_OPTIONS} \"print_stacktrace=1:halt_on_error=1\")\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_BINARY_DIR}/sanitizer-options.cmake)
endif()
