#pragma once
// A small per-CPU world for the allocator's tests: two CPUs with units of
// eight pages, a first chunk over a host buffer (two pages with a hidden
// head, like the embedded one), and fakes for what run-time chunks need --
// vm areas from host memory, a page pool and a page table that records
// which page backs each address. All fakes can be made to fail.
#include "../../../mm/percpu_internal.h"
#include <norix/bitmap.h>
#include <norix/cpumask.h>
#include <norix/gfp.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>

constexpr int kPagesPerUnit = 8;
constexpr int kBytesPerUnit = kPagesPerUnit * 4096;
constexpr int kFirstPages = 2;
constexpr int kHiddenHead = 16;

// Fake page allocator: pages in use, and the n-th page allocation from now
// failing (-1: none).
long env_pages_used();
void env_fail_page_after(long n);
// pcpu_get_vm_areas fails while set.
void env_fail_vm_areas(bool on);
// The n-th page mapping from now fails, leaving the pages before it mapped.
void env_fail_map_after(long n);
// Address -> page of the fake page table; number of entries.
struct page *env_mapped(unsigned long addr);
size_t env_mapping_count();
// Cache maintenance calls seen.
long env_cache_flushes();
// Mapping over a live entry or unmapping a page that is not mapped.
long env_table_errors();

class PcpuEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Per-CPU pointer of CPU cpu's copy.
    unsigned char *copy(void *ptr, unsigned int cpu);
    struct pcpu_chunk *chunk_of(void *ptr);
    int slot_of(struct pcpu_chunk *chunk);
    std::set<struct pcpu_chunk *> chunks();
    std::set<struct pcpu_chunk *> runtime_chunks();
    // Allocation through the public interface, remembered in the model and
    // filled with a pattern in every copy.
    void *alloc(size_t size, size_t align, gfp_t gfp = GFP_KERNEL);
    void free(void *ptr);
    // Maps, counts, slots, pages and contents against the model.
    void check();

    std::map<void *, size_t> live; // per-CPU pointer -> size
    std::map<void *, unsigned char> stamp;
    unsigned char next_stamp = 1;
    struct pcpu_chunk *first = nullptr;
};
