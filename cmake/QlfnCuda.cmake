# The device build shared by every folder with CUDA code. Languages are enabled per folder (so these
# are macros: enable_language and the CUDA settings must stand in the folder's own scope).

# One virtual architecture (PTX, compiled for the actual GPU by the driver at load) keeps the build
# short; a release for known GPUs sets CMAKE_CUDA_ARCHITECTURES to their real architectures.
macro(qlfn_enable_cuda)
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES 75-virtual)
  endif()
  set(CMAKE_CUDA_STANDARD 17)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  enable_language(CUDA)
endmacro()

# qlfn_layer_with_gpu_path(<target> [DEPS ...]): a layer of an older tensor library whose GPU path
# (its .cu files) is built where the CUDA layer is, and whose cuda-absent.cpp stands in for it
# otherwise.
macro(qlfn_layer_with_gpu_path name)
  get_property(qlfn_gpu_path_built GLOBAL PROPERTY QLFN_CUDA_BUILT)
  if(qlfn_gpu_path_built)
    qlfn_enable_cuda()
    qlfn_layer(NAME ${name} ${ARGN} LIBS CUDA::cudart CUDA::cublas)
    set_source_files_properties(cuda-absent.cpp TARGET_DIRECTORY ${name} PROPERTIES HEADER_FILE_ONLY ON)
  else()
    qlfn_layer(NAME ${name} ${ARGN})
  endif()
endmacro()
