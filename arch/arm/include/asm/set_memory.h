#pragma once
// Permissions of kernel pages in the module and vmalloc areas: 0, or
// -EINVAL for a range outside both.
[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
int set_memory_valid(unsigned long addr, int numpages, int enable);
