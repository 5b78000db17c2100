// The device variables a model load publishes (GGML_OPENCL_* and GGML_VK_VISIBLE_DEVICES), cleared
// for one test and put back as they were afterwards: a value seen after the load is then the load's
// own, not one an earlier test of the same program left behind, and none outlives the test.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace adapter_test {

class device_environment {
public:
    device_environment() {
        for (int i = 0; i < k_count; ++i) {
            if (const char * value = getenv(k_names[i])) {
                saved_[i] = value;
            }
            unsetenv(k_names[i]);
        }
    }
    ~device_environment() {
        for (int i = 0; i < k_count; ++i) {
            if (saved_[i]) {
                setenv(k_names[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(k_names[i]);
            }
        }
    }
    device_environment(const device_environment &) = delete;
    device_environment & operator=(const device_environment &) = delete;

private:
    static constexpr int          k_count          = 4;
    static constexpr const char * k_names[k_count] = { "GGML_OPENCL_CONFIGURED", "GGML_OPENCL_PLATFORM",
                                                       "GGML_OPENCL_DEVICE", "GGML_VK_VISIBLE_DEVICES" };
    std::optional<std::string>    saved_[k_count];
};

} // namespace adapter_test
