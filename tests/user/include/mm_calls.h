/*
 * Address-space calls and fault signals for the mm_* test programs.
 */
#ifndef USER_MM_CALLS_H
#define USER_MM_CALLS_H

#include "check.h"
#include "uapi.h"
#include "sig.h"

#define PAGE_SIZE 4096ul
#define PROT_GROWSDOWN 0x01000000
#define MAP_TYPE 0x0f
#define MAP_GROWSDOWN 0x0100
#define MAP_FIXED_NOREPLACE 0x100000
#define MREMAP_MAYMOVE 1
#define MREMAP_FIXED 2
#define EOVERFLOW 75

/* The program at 0x10000; the stack ends at the page above the stack
 * pointer the program started with, and at least 128 KiB of it are mapped. */
extern unsigned long __initial_sp;
#define STACK_TOP ((__initial_sp + 4095) & ~4095ul)
#define STACK_START (STACK_TOP - 128 * 1024)

static inline long sys_brk(unsigned long brk) { return syscall1(__NR_brk, brk); }
static inline long sys_mmap(unsigned long addr, unsigned long len, int prot, int flags, int fd, unsigned long pgoff)
{
    return syscall6(__NR_mmap2, addr, len, prot, flags, fd, pgoff);
}
static inline long anon_map(unsigned long addr, unsigned long len, int prot, int extra_flags)
{
    return sys_mmap(addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
}
static inline long sys_munmap(unsigned long addr, unsigned long len) { return syscall2(__NR_munmap, addr, len); }
static inline long sys_mprotect(unsigned long addr, unsigned long len, long prot)
{
    return syscall3(__NR_mprotect, addr, len, prot);
}
static inline long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, int flags,
                              unsigned long new_addr)
{
    return syscall5(__NR_mremap, addr, old_len, new_len, flags, new_addr);
}
static inline int is_err(long v) { return (unsigned long)v >= (unsigned long)-4095; }

static inline unsigned char peek(unsigned long addr) { return *(volatile unsigned char *)addr; }
static inline void poke(unsigned long addr, unsigned char v) { *(volatile unsigned char *)addr = v; }

#endif
