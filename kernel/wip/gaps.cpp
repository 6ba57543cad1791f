// Placeholders for calls the file-system sysctls make into work that has
// not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>

// core dumps: without a core pattern there is nothing unsafe to warn about.
__weak void validate_coredump_safety(void) {}
