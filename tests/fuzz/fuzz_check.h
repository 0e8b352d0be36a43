// A property check of a fuzz target: a failed check is a finding, reported
// and ended with abort() so libFuzzer keeps the input and the replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QXP_FUZZ_CHECK(condition, what)                                                      \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d): %s\n", #condition, __FILE__, \
                         __LINE__, what);                                                    \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
