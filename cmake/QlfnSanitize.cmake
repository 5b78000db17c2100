# QLFN_SANITIZE: the second CI configuration. Every target is built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and any report aborts the program, so a test that touches memory it
# does not own, leaks, or meets undefined behaviour fails. tools/run-tests runs the suite in both
# configurations.
# Left out here: the fuzz targets (already built with both sanitizers and replayed in the plain
# configuration) and the ThreadSanitizer check, which cannot share a program with AddressSanitizer.
option(QLFN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QLFN_SANITIZE)
  set(QLFN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${QLFN_SANITIZE_FLAGS}>"
                      "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=$<JOIN:${QLFN_SANITIZE_FLAGS},$<COMMA>>>")
  add_link_options(-fsanitize=address,undefined)
endif()
