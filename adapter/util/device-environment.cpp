// The device-selection variables (see device-environment.h).
#include "util/device-environment.h"

#include <cstdlib>
#include <string>

// Splits the OpenCL selection into decimal digits and the Vulkan text into single characters, then
// overwrites the process environment with them.
void publish_device_environment(int32_t opencl_selection, const char * vulkan_devices) {
    setenv("GGML_OPENCL_CONFIGURED", opencl_selection > 0 ? "1" : "0", 1);
    // A selection of 112 sets platform 1 and device 2; the hundreds digit only makes the value
    // positive, so 100 selects platform 0, device 0.
    setenv("GGML_OPENCL_PLATFORM", std::to_string((opencl_selection % 100) / 10).c_str(), 1);
    setenv("GGML_OPENCL_DEVICE", std::to_string(opencl_selection % 10).c_str(), 1);

    std::string devices;
    for (const char * c = vulkan_devices != nullptr ? vulkan_devices : ""; *c != '\0'; ++c) {
        if (!devices.empty()) {
            devices += ',';
        }
        devices += *c;
    }
    // "02" becomes "0,2"; null or empty text falls back to device "0".
    setenv("GGML_VK_VISIBLE_DEVICES", devices.empty() ? "0" : devices.c_str(), 1);
}
