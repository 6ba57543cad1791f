#pragma once
// Cache maintenance operations, chosen by MIDR at boot.
#include <norix/types.h>

struct cpu_cache_fns {
    void (*flush_icache_all)(void);
    void (*flush_kern_all)(void);
    void (*flush_kern_louis)(void);
    void (*flush_user_all)(void);
    void (*flush_user_range)(unsigned long start, unsigned long end, unsigned int flags);
    void (*coherent_kern_range)(unsigned long start, unsigned long end);
    int (*coherent_user_range)(unsigned long start, unsigned long end);
    void (*flush_kern_dcache_area)(void *addr, size_t size);
    void (*dma_map_area)(const void *start, size_t size, int dir);
    void (*dma_unmap_area)(const void *start, size_t size, int dir);
    void (*dma_flush_range)(const void *start, const void *end);
};

extern struct cpu_cache_fns cpu_cache;

#define __cpuc_flush_icache_all cpu_cache.flush_icache_all
#define __cpuc_flush_kern_all cpu_cache.flush_kern_all
#define __cpuc_flush_kern_louis cpu_cache.flush_kern_louis
#define __cpuc_flush_user_all cpu_cache.flush_user_all
#define __cpuc_flush_user_range cpu_cache.flush_user_range
#define __cpuc_coherent_kern_range cpu_cache.coherent_kern_range
#define __cpuc_coherent_user_range cpu_cache.coherent_user_range
#define __cpuc_flush_dcache_area cpu_cache.flush_kern_dcache_area
#define dmac_flush_range cpu_cache.dma_flush_range

static inline void flush_cache_all(void) { __cpuc_flush_kern_all(); }
static inline void flush_cache_louis(void) { __cpuc_flush_kern_louis(); }
static inline void flush_icache_range(unsigned long start, unsigned long end)
{
    __cpuc_coherent_kern_range(start, end);
}
