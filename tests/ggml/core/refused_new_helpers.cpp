// The rule of refused_new.h, installed once for the whole program.
#include "refused_new.h"

#include "failing-new.h"

#include <cstddef>

std::atomic<bool> refused_new::is_refused{ false };

namespace {

bool refuses(size_t) { return refused_new::is_refused.load(); }

[[maybe_unused]] const bool g_refusal_installed = failing_new::install(refuses);

} // namespace
