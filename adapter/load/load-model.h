// Loading the one text model of the process: the load entry behind the exported load_model
// (identification, the device environment, retries through a family's older formats) and the
// loader it calls for each format (common set-up, then the engine of the format).
#pragma once

#include "load/file-format.h"

#include "gpt-file.h"
#include "qlfn-text.h"

#include <string>
#include <vector>

// LoadResult (fail, success, retry under another format of the family) is the older engines' own.

// A loader of one format; gpttype_load_model, or a stand-in in tests.
using text_model_loader = LoadResult (*)(const load_model_inputs & inputs, FileFormat format, FileFormatExtraMeta meta);

// The whole load: identification (or the forced format), the environment, then the loader,
// again under the next format of the family's chain while it answers LOAD_RETRY. True when the
// final answer is LOAD_SUCCESS. Any model loaded before is released first.
bool load_text_model(const load_model_inputs & inputs, text_model_loader loader);

// The formats tried after `first` answered LOAD_RETRY, in order (empty for families without one).
std::vector<FileFormat> load_retry_chain(FileFormat first);

// Publishes the device-selection variables of the record (OpenCL flag, platform and device;
// Vulkan devices) in the process environment.
void publish_device_environment(const load_model_inputs & inputs);

// Loads a model file of the given format into the adapter state (common set-up, then the engine
// of the format). A failure leaves no model loaded.
LoadResult gpttype_load_model(const load_model_inputs & inputs, FileFormat format, FileFormatExtraMeta meta);

// Releases the loaded model, its contexts, its projector and the parameter record, and forgets
// what the engine context held; afterwards no text model is loaded.
void release_text_model();

// A record's text field: null reads as empty.
inline std::string record_text(const char * text) {
    return text ? std::string(text) : std::string();
}
