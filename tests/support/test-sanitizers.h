// For the few tests that need what AddressSanitizer takes for itself: a small address-space limit
// (its shadow memory reserves terabytes), a failing mlock (it makes mlock do nothing) or an operator
// new that throws when no memory is left (its own stops the program). They skip in the sanitizer
// build and run in the plain one.
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER(needs) GTEST_SKIP() << "needs " needs ", which AddressSanitizer prevents"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER(needs) static_cast<void>(0)
#endif
