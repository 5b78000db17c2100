// The device selection of a load record, published in the process environment for the GPU
// layers (OpenCL flag, platform and device; Vulkan devices). Every adapter's load sets it.
#pragma once

#include <cstdint>

// setenv copies the values: the environment never points into storage a later load rewrites,
// and a load repeated for hours keeps no text per call. vulkan_devices may be null (none).
void publish_device_environment(int32_t opencl_selection, const char * vulkan_devices);
