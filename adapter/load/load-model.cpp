// The text-model load entry: identification, the device environment and the retry chains of
// the older families, around one loader call per format.
#include "load/load-model.h"

#include "adapter-state.h"
#include "util/device-environment.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Replaces the one text model: the old one is released first, the record's paths are copied into
// shared state, a format is chosen, and the loader passed in runs on it. While the answer is
// LOAD_RETRY, the loop walks the family's chain and writes each attempt into file_format, so after
// a success that variable names the format that loaded. A family is retried only if messages_of
// gives it a retry text.
struct family_messages {
    const char * identified;
    const char * retrying; // null: the family has no retry chain
};

// Both texts are used as printf format strings with the version as the only argument, so each must
// hold exactly one %d.
family_messages messages_of(FileFormat format) {
    if (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) {
        return { "\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n",
                 "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n" };
    }
    if (format >= FF_GPT2_1 && format <= FF_GPT2_4) {
        return { "\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n",
                 "\n---\nRetrying as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n" };
    }
    if (format >= FF_NEOX_1 && format <= FF_NEOX_7) {
        return { "\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n",
                 "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n" };
    }
    if (format == FF_MPT_1) {
        return { "\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n", nullptr };
    }
    if (format == FF_RWKV_1 || format == FF_RWKV_2) {
        return { "\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n", nullptr };
    }
    if (format == FF_GGUF) {
        return { "\n---\nIdentified as GGUF model: (ver %d)\nAttempting to Load...\n---\n", nullptr };
    }
    return { "\n---\nUnidentified Model Encountered: (ver %d)\n---\n", nullptr };
}

} // namespace

std::vector<FileFormat> load_retry_chain(FileFormat first) {
    if (first == FF_GPTJ_1) {
        return { FF_GPTJ_4, FF_GPTJ_3, FF_GPTJ_2 };
    }
    if (first >= FF_GPTJ_2 && first <= FF_GPTJ_5) {
        return { FF_GPTJ_3, FF_GPTJ_2 };
    }
    if (first >= FF_GPT2_1 && first <= FF_GPT2_4) {
        return { FF_GPT2_3, FF_GPT2_2 };
    }
    // Must come before the range below, which also contains it: FF_NEOX_2 goes on to 3 and 1,
    // FF_NEOX_4 to 5 and 1.
    if (first == FF_NEOX_2) {
        return { FF_NEOX_3, FF_NEOX_1 };
    }
    if (first >= FF_NEOX_1 && first <= FF_NEOX_7) {
        return { FF_NEOX_5, FF_NEOX_1 };
    }
    return {};
}

void publish_device_environment(const load_model_inputs & inputs) {
    publish_device_environment(inputs.opencl_selection, inputs.vulkan_devices);
}

bool load_text_model(const load_model_inputs & inputs, text_model_loader loader) {
    release_text_model();

    const std::string model_file = record_text(inputs.model_file);
    lora_filename   = record_text(inputs.lora_filename);
    lora_base       = record_text(inputs.lora_base);
    mmproj_filename = record_text(inputs.mmproj_filename);

    // Runs even when a version is forced, because the loader is also handed file_format_meta.
    file_format = check_file_format(model_file.c_str(), &file_format_meta);
    if (inputs.forced_version != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n", inputs.forced_version);
        file_format = (FileFormat) inputs.forced_version;
    }

    publish_device_environment(inputs);
    {
        // The lock ends before the loader runs: the RWKV vocabulary readers take the same
        // non-recursive mutex and would deadlock under it.
        const std::lock_guard<std::mutex> lock(executable_path_mutex);
        executable_path = record_text(inputs.executable_path);
    }

    const family_messages family = messages_of(file_format);
    printf(family.identified, (int) file_format);
    fflush(stdout);
    LoadResult result = loader(inputs, file_format, file_format_meta);
    if (family.retrying != nullptr) {
        // The chain is computed once from the first format, so assigning file_format inside the
        // loop does not change what is tried next.
        for (const FileFormat next : load_retry_chain(file_format)) {
            if (result != LOAD_RETRY) {
                break;
            }
            file_format = next;
            printf(family.retrying, (int) file_format);
            fflush(stdout);
            result = loader(inputs, file_format, file_format_meta);
        }
    }
    // A LOAD_RETRY left over after the last format counts as failure too. The release clears what
    // a loader had already set, such as a context whose adapter was refused.
    if (result != LOAD_SUCCESS) {
        release_text_model();
    }
    return result == LOAD_SUCCESS;
}
