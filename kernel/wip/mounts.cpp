// Placeholders for calls the sysctl code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/random.h>

// The random-number work: no entropy pool takes machine-specific input yet.
__weak void add_device_randomness(const void *buf, size_t len) {}
