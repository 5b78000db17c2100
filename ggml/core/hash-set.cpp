// Slot counts and creation of the tensor hash set (the probing itself is inline in ggml-impl.h),
// and the checked heap allocation behind it.
#include "ggml-impl.h"

#include <cstdlib>

void * ggml_malloc(size_t size) {
    if (size == 0) {
        fprintf(stderr, "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_malloc!\n");
        return nullptr;
    }
    void * p = malloc(size);
    if (p == nullptr) {
        fprintf(stderr, "%s: failed to allocate %6.2f MB\n", "ggml_malloc", size / (1024.0 * 1024.0));
        GGML_ASSERT(false);
    }
    return p;
}

size_t ggml_hash_size(size_t min_sz) {
    // Primes roughly doubling; a prime slot count keeps address-modulo probing well spread.
    static const size_t primes[] = {
        2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
        262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
        268435459, 536870923, 1073741827, 2147483659,
    };
    const size_t n_primes = sizeof(primes) / sizeof(primes[0]);

    // Binary search for the smallest prime >= min_sz.
    size_t l = 0;
    size_t r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return l < n_primes ? primes[l] : (min_sz | 1);
}

struct ggml_hash_set ggml_hash_set_new(size_t size) {
    struct ggml_hash_set result;
    result.size = ggml_hash_size(size);
    result.keys = (struct ggml_tensor **) ggml_malloc(sizeof(struct ggml_tensor *) * result.size);
    memset(result.keys, 0, sizeof(struct ggml_tensor *) * result.size);
    return result;
}
