// Names of split model files: "<prefix>-%05d-of-%05d.gguf" with the 1-based split number.
#include "llama.h"

#include <cstdio>
#include <cstring>
#include <string>

int llama_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    if (maxlen == 0) {
        return 0;
    }
    const int n = snprintf(split_path, maxlen, "%s-%05d-of-%05d.gguf", path_prefix, split_no + 1, split_count);
    if (n <= 0) {
        split_path[0] = '\0';
        return 0;
    }
    return (int) strlen(split_path);
}

int llama_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count) {
    char postfix[64];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.gguf", split_no + 1, split_count);

    const size_t path_len    = strlen(split_path);
    const size_t postfix_len = strlen(postfix);
    if (path_len <= postfix_len || strcmp(split_path + path_len - postfix_len, postfix) != 0) {
        return 0;
    }
    // the full length even when the buffer cuts it, as snprintf answers, so a caller sees the cut
    const size_t prefix_len = path_len - postfix_len;
    if (maxlen > 0) {
        const size_t n = prefix_len < maxlen - 1 ? prefix_len : maxlen - 1;
        memcpy(split_prefix, split_path, n);
        split_prefix[n] = '\0';
    }
    return (int) prefix_len;
}
