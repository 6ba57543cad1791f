#pragma once
// Included before every host-test source: the C and C++ library headers
// come first, so that kernel macros such as __init cannot reach into them.
#ifdef __cplusplus
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>
#endif
#include <sys/types.h>
#include <string.h>
#include <stdlib.h>
// The kernel's signal types share names with the C library's.
#define sigset_t norix_sigset_t
#define sigaction norix_sigaction
#undef sa_handler
#undef sa_sigaction
#undef sigmask
