// Fuzz target: any bytes as a safetensors file, through the file-kind test and the reader. The
// bytes live in a memory file so the readers open a real path.
#include "model/model-loader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const int fd = memfd_create("safetensors", 0);
    if (fd < 0) {
        return 0;
    }
    if (write(fd, data, size) == (ssize_t) size) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        is_safetensors_file(path);
        ModelLoader loader;
        loader.init_from_safetensors_file(path, "p.");
        for (const TensorStorage & ts : loader.storages()) {
            // Every record must lie inside the file.
            if (ts.offset + ts.stored_nbytes() > size) {
                __builtin_trap();
            }
        }
    }
    close(fd);
    return 0;
}
