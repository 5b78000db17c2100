// The engine's test fixtures: tiny GGUF models (tools/fixtures/tiny-model.h) and a capture of
// the engine's log.
#pragma once

#include "tiny-model.h"

#include <string>

// Collects the engine's log for the lifetime of the object.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::string text;
};
