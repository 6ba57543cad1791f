#pragma once
// A task's I/O counters: bytes and calls through read and write, bytes
// dirtied in and cancelled from the page cache. A thread group keeps the
// sum of its exited threads' counters in its signal structure.
#include <norix/types.h>

struct task_io_accounting {
    u64 rchar;  // bytes read
    u64 wchar;  // bytes written
    u64 syscr;  // read calls
    u64 syscw;  // write calls
    u64 read_bytes;
    u64 write_bytes;           // page-cache bytes dirtied
    u64 cancelled_write_bytes; // dirtied bytes cleaned without being written
};

static inline void task_io_accounting_add(struct task_io_accounting *dst, const struct task_io_accounting *src)
{
    dst->rchar += src->rchar;
    dst->wchar += src->wchar;
    dst->syscr += src->syscr;
    dst->syscw += src->syscw;
    dst->read_bytes += src->read_bytes;
    dst->write_bytes += src->write_bytes;
    dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
