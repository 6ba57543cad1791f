#pragma once
// Atomic counters and exchange operations, built on the compiler's atomic
// built-ins (LDREX/STREX with DMB on ARMv7). Value-returning operations are
// fully ordered; the _relaxed, _acquire and _release forms say so.
#include <norix/compiler.h>
#include <asm/barrier.h>

#define __ATOMIC_OPS(prefix, atype, vtype)                                                             \
    static inline vtype prefix##_read(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_read_acquire(const atype *v) { return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE); } \
    static inline void prefix##_set(atype *v, vtype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }   \
    static inline void prefix##_set_release(atype *v, vtype i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); } \
    static inline void prefix##_add(vtype i, atype *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }  \
    static inline void prefix##_sub(vtype i, atype *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }  \
    static inline void prefix##_inc(atype *v) { prefix##_add(1, v); }                                        \
    static inline void prefix##_dec(atype *v) { prefix##_sub(1, v); }                                        \
    static inline void prefix##_and(vtype i, atype *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); }  \
    static inline void prefix##_or(vtype i, atype *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); }    \
    static inline void prefix##_xor(vtype i, atype *v) { __atomic_fetch_xor(&v->counter, i, __ATOMIC_RELAXED); }  \
    static inline void prefix##_andnot(vtype i, atype *v) { __atomic_fetch_and(&v->counter, ~i, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_add_return(vtype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_add_return_relaxed(vtype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_add_return_acquire(vtype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_ACQUIRE); } \
    static inline vtype prefix##_add_return_release(vtype i, atype *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_RELEASE); } \
    static inline vtype prefix##_sub_return(vtype i, atype *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_sub_return_relaxed(vtype i, atype *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_sub_return_release(vtype i, atype *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_RELEASE); } \
    static inline vtype prefix##_inc_return(atype *v) { return prefix##_add_return(1, v); }                 \
    static inline vtype prefix##_inc_return_relaxed(atype *v) { return prefix##_add_return_relaxed(1, v); } \
    static inline vtype prefix##_dec_return(atype *v) { return prefix##_sub_return(1, v); }                 \
    static inline vtype prefix##_dec_return_relaxed(atype *v) { return prefix##_sub_return_relaxed(1, v); } \
    static inline vtype prefix##_fetch_add(vtype i, atype *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_fetch_add_relaxed(vtype i, atype *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_fetch_add_release(vtype i, atype *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_RELEASE); } \
    static inline vtype prefix##_fetch_sub(vtype i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_fetch_sub_release(vtype i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELEASE); } \
    static inline vtype prefix##_fetch_sub_relaxed(vtype i, atype *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_fetch_inc(atype *v) { return prefix##_fetch_add(1, v); }                   \
    static inline vtype prefix##_fetch_dec(atype *v) { return prefix##_fetch_sub(1, v); }                   \
    static inline vtype prefix##_fetch_or(vtype i, atype *v) { return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_fetch_and(vtype i, atype *v) { return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_fetch_andnot(vtype i, atype *v) { return __atomic_fetch_and(&v->counter, ~i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_fetch_xor(vtype i, atype *v) { return __atomic_fetch_xor(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_xchg(atype *v, vtype n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
    static inline vtype prefix##_xchg_relaxed(atype *v, vtype n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_RELAXED); } \
    static inline vtype prefix##_cmpxchg(atype *v, vtype old, vtype n)                                     \
    {                                                                                                      \
        __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);      \
        return old;                                                                                        \
    }                                                                                                      \
    static inline vtype prefix##_cmpxchg_relaxed(atype *v, vtype old, vtype n)                             \
    {                                                                                                      \
        __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);      \
        return old;                                                                                        \
    }                                                                                                      \
    static inline bool prefix##_try_cmpxchg(atype *v, vtype *old, vtype n)                                 \
    {                                                                                                      \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); \
    }                                                                                                      \
    static inline bool prefix##_try_cmpxchg_relaxed(atype *v, vtype *old, vtype n)                         \
    {                                                                                                      \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    }                                                                                                      \
    static inline bool prefix##_try_cmpxchg_acquire(atype *v, vtype *old, vtype n)                         \
    {                                                                                                      \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED); \
    }                                                                                                      \
    static inline bool prefix##_try_cmpxchg_release(atype *v, vtype *old, vtype n)                         \
    {                                                                                                      \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); \
    }                                                                                                      \
    static inline bool prefix##_dec_and_test(atype *v) { return prefix##_dec_return(v) == 0; }             \
    static inline bool prefix##_inc_and_test(atype *v) { return prefix##_inc_return(v) == 0; }             \
    static inline bool prefix##_sub_and_test(vtype i, atype *v) { return prefix##_sub_return(i, v) == 0; } \
    static inline bool prefix##_add_negative(vtype i, atype *v) { return prefix##_add_return(i, v) < 0; }  \
    static inline vtype prefix##_fetch_add_unless(atype *v, vtype a, vtype u)                              \
    {                                                                                                      \
        vtype c = prefix##_read(v);                                                                        \
        do {                                                                                               \
            if (c == u)                                                                                    \
                break;                                                                                     \
        } while (!prefix##_try_cmpxchg(v, &c, c + a));                                                     \
        return c;                                                                                          \
    }                                                                                                      \
    static inline bool prefix##_add_unless(atype *v, vtype a, vtype u) { return prefix##_fetch_add_unless(v, a, u) != u; } \
    static inline bool prefix##_inc_not_zero(atype *v) { return prefix##_add_unless(v, 1, 0); }            \
    static inline vtype prefix##_dec_if_positive(atype *v)                                                 \
    {                                                                                                      \
        vtype c = prefix##_read(v), d;                                                                     \
        do {                                                                                               \
            d = c - 1;                                                                                     \
            if (d < 0)                                                                                     \
                break;                                                                                     \
        } while (!prefix##_try_cmpxchg(v, &c, d));                                                         \
        return d;                                                                                          \
    }

__ATOMIC_OPS(atomic, atomic_t, int)
__ATOMIC_OPS(atomic64, atomic64_t, s64)
__ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef __ATOMIC_OPS

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

// Plain-variable forms.
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define xchg_relaxed(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_RELAXED)
#define cmpxchg(ptr, o, n)                                                                          \
    ({                                                                                              \
        __typeof__(*(ptr)) __old = (o);                                                             \
        __atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); \
        __old;                                                                                      \
    })
#define cmpxchg_relaxed(ptr, o, n)                                                                  \
    ({                                                                                              \
        __typeof__(*(ptr)) __old = (o);                                                             \
        __atomic_compare_exchange_n((ptr), &__old, (n), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        __old;                                                                                      \
    })
#define try_cmpxchg(ptr, po, n) __atomic_compare_exchange_n((ptr), (po), (n), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)
#define try_cmpxchg_relaxed(ptr, po, n) __atomic_compare_exchange_n((ptr), (po), (n), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)
#define cmpxchg64 cmpxchg
