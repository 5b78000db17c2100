// The flag reset of rwkv-test-files.h.
#include "rwkv-errors.h"
#include "rwkv-test-files.h"

namespace rwkv_test {

error_state_guard::error_state_guard() {
    global_last_error   = RWKV_ERR_NONE;
    global_print_errors = true;
}

error_state_guard::~error_state_guard() {
    global_last_error   = RWKV_ERR_NONE;
    global_print_errors = true;
}

}  // namespace rwkv_test
