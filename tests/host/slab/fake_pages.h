#pragma once
// A small page allocator over a host buffer for the slab tests: naturally
// aligned first fit, compound blocks on request, failure on demand.
#include <cstddef>

void fake_pages_init();
// Pages currently handed out.
long fake_pages_used();
// Make every page allocation from the n-th on fail (-1: none).
void fake_pages_fail_after(long n);
// Bytes the slab allocator has accounted to the node counters.
long fake_slab_bytes();
