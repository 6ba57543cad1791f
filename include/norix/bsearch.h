#pragma once
// Binary search of a sorted array; cmp(key, element). With several equal
// elements any one of them may be returned.
#include <norix/sort.h>

#if defined(__NORIX_HOST__) && !defined(bsearch)
// Host tests see the C library's bsearch, which has the same contract; a
// test of this one renames it.
#include <stdlib.h>
#else
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
#endif
