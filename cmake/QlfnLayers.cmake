# Helpers that turn each source folder into a layer and collect the layers into libqlfn.

# The whole library targets AVX2/FMA/F16C; files that must run on older processors (the start-up
# feature check) opt out with qlfn_portable_sources().
set(QLFN_ISA_FLAGS -mavx2 -mfma -mf16c)
set(QLFN_WARNING_FLAGS -Wall -Wextra)
if(QLFN_WERROR)
  list(APPEND QLFN_WARNING_FLAGS -Werror)
endif()

set_property(GLOBAL PROPERTY QLFN_LAYERS "")
set_property(GLOBAL PROPERTY QLFN_EXTERNAL_LIBS "")

# qlfn_layer(NAME <target> [DEPS <lower layers>...] [LIBS <external libraries>...] [EXTRA_SOURCES ...])
# Globs the folder's sources (recursively; .cu too where CUDA is enabled), leaving out subfolders
# with a CMakeLists.txt of their own, which are layers of their own. The folder itself is the
# layer's public include directory, so only layers that link this one can include its headers.
# LIBS are linked into the library itself, since object libraries pass nothing on to it.
function(qlfn_layer)
  cmake_parse_arguments(L "" "NAME" "DEPS;LIBS;EXTRA_SOURCES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QLFN_EXTERNAL_LIBS ${L_LIBS})
  list(APPEND L_DEPS ${L_LIBS})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(CUDA IN_LIST languages)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cu)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${patterns})
  file(GLOB_RECURSE nested LIST_DIRECTORIES false CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(n ${nested})
    get_filename_component(nested_dir ${n} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  list(APPEND srcs ${L_EXTRA_SOURCES})
  if(srcs)
    add_library(${L_NAME} OBJECT ${srcs})
    # Host flags; device code gets the warnings through nvcc's host-compiler pass-through.
    target_compile_options(${L_NAME} PRIVATE
      "$<$<COMPILE_LANGUAGE:C,CXX>:${QLFN_WARNING_FLAGS};${QLFN_ISA_FLAGS}>"
      "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=$<JOIN:${QLFN_WARNING_FLAGS};${QLFN_ISA_FLAGS},$<COMMA>>>")
    # Hidden unless a public header marks the symbol (GGML_API, LLAMA_API, ...): libqlfn.so exports
    # its flat C interfaces and nothing else. Tests and benchmarks link qlfn_internal, which still
    # reaches the internals; in the sanitizer build that library is shared, so symbols stay visible.
    if(NOT QLFN_SANITIZE)
      set_target_properties(${L_NAME} PROPERTIES
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden CUDA_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    endif()
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
    set_property(GLOBAL APPEND PROPERTY QLFN_LAYERS ${L_NAME})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# Sources compiled without the ISA flags (they must run before the processor has been checked).
function(qlfn_portable_sources target)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-mno-avx;-mno-avx2;-mno-fma;-mno-f16c")
endfunction()

# libqlfn.so for the front end, and the same objects as qlfn_internal for tests, tools and benchmarks
# (which also reach internal functions): a static archive, but a shared library in the sanitizer
# build, whose instrumented code is several times larger, so that every test program does not carry
# a copy of its own (two trees of those did not fit a small disk).
function(qlfn_link_library)
  get_property(layers GLOBAL PROPERTY QLFN_LAYERS)
  set(objs "")
  foreach(l ${layers})
    list(APPEND objs $<TARGET_OBJECTS:${l}>)
  endforeach()
  get_property(external GLOBAL PROPERTY QLFN_EXTERNAL_LIBS)
  find_package(Threads REQUIRED)
  add_library(qlfn SHARED ${objs})
  if(QLFN_SANITIZE)
    add_library(qlfn_internal SHARED ${objs})
  else()
    add_library(qlfn_internal STATIC ${objs})
  endif()
  foreach(t qlfn qlfn_internal)
    target_include_directories(${t} PUBLIC ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${t} PUBLIC ${external} Threads::Threads m ${CMAKE_DL_LIBS})
  endforeach()
  target_link_options(qlfn PRIVATE -Wl,--no-undefined
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/qlfn-exports.map)
  if(QLFN_SANITIZE)
    target_link_options(qlfn_internal PRIVATE -Wl,--no-undefined)
  endif()
  set_target_properties(qlfn PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/qlfn-exports.map)
  set_target_properties(qlfn PROPERTIES LINKER_LANGUAGE CXX)
  set_target_properties(qlfn_internal PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# The include folders of a layer and of every layer below it: tests and benchmarks of an area may
# use the internal headers those layers' headers include.
function(qlfn_layer_includes out layer)
  set(dirs $<TARGET_PROPERTY:${layer},INTERFACE_INCLUDE_DIRECTORIES>)
  get_target_property(deps ${layer} INTERFACE_LINK_LIBRARIES)
  if(deps)
    foreach(d ${deps})
      if(TARGET ${d})
        qlfn_layer_includes(sub ${d})
        list(APPEND dirs ${sub})
      endif()
    endforeach()
  endif()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
