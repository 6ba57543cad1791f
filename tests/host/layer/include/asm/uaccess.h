#pragma once
// Host model of user memory: a test maps host buffers at user addresses
// (below TASK_SIZE); every other user address faults. The primitives stop
// at the first faulting byte and report the bytes not done, as the ARM
// ones do, and the single values read 0 after a fault.
#include <norix/types.h>
#include <asm/memory.h>

void host_user_map(unsigned long uaddr, void *buf, size_t len);
void host_user_unmap_all(void);
// Where a user address lives in the test's buffers, or nullptr.
void *host_user_translate(unsigned long uaddr);

static inline unsigned int uaccess_save_and_enable(void) { return 0; }
static inline void uaccess_restore(unsigned int) {}

extern "C" {
unsigned long arm_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long arm_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long arm_clear_user(void *addr, unsigned long n);
}

int host_get_user(void *val, const void *uaddr, size_t size);
int host_put_user(const void *val, void *uaddr, size_t size);

template <typename T, typename P> static inline int arm_get_user(T &x, const P *ptr)
{
    P v;
    int err = host_get_user(&v, ptr, sizeof(P));
    x = (T)v;
    return err;
}

template <typename T, typename P> static inline int arm_put_user(T x, P *ptr)
{
    P v = (P)x;
    return host_put_user(&v, ptr, sizeof(P));
}
