#pragma once
// Stable merge sort of an intrusive list, without allocation.
#include <norix/types.h>

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

// cmp may also be called with the same node twice while a long tail is
// relinked, so that a caller can yield the processor there; the result of
// such a call is ignored.
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
