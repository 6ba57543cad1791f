#pragma once
// First-in first-out ring buffer of fixed-size elements. The capacity is a
// power of two and `in` and `out` run freely (wrapping at 2^32), so used =
// in - out and an element's slot is its counter AND mask. One producer
// (which alone moves `in`) and one consumer (which alone moves `out`) may
// work at the same time without a lock; more of either need a lock of their
// own (the _spinlocked forms take one).
//
// Record fifos store variable-length records of bytes, each behind a
// length header of 1 or 2 bytes (low byte first).
//
// The typed front: a fifo is a struct with a `core` member (the untyped
// struct __kfifo; `kfifo` cannot be a member name of struct kfifo) and the
// element type and record size as compile-time properties, either with a
// buffer of its own (DECLARE_KFIFO, a power of two checked at compile time)
// or with an allocated or caller-supplied one (DECLARE_KFIFO_PTR,
// struct kfifo, struct kfifo_rec_ptr_1/2).
#include <norix/kernel.h>
#include <norix/gfp_types.h>
#include <norix/spinlock.h>

struct __kfifo {
    unsigned int in;
    unsigned int out;
    unsigned int mask;
    unsigned int esize;
    void *data;
};

[[nodiscard]] int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
[[nodiscard]] int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);

// ---- typed front ----

template <bool B, typename A, typename C>
struct __kfifo_pick {
    using type = A;
};
template <typename A, typename C>
struct __kfifo_pick<false, A, C> {
    using type = C;
};

// Byte fifos (struct kfifo and the record fifos) take buffers of any type,
// as byte streams; element fifos take only their own element type.
template <typename T, unsigned int RecSize>
struct __kfifo_props {
    static_assert(RecSize <= 2, "a record header is 1 or 2 bytes");
    static_assert(RecSize == 0 || sizeof(T) == 1, "record fifos hold bytes");
    using element_type = T;
    static constexpr unsigned int recsize = RecSize;
    static constexpr bool bytes = __is_same(T, unsigned char);
    using in_buf = typename __kfifo_pick<bytes, const void, const T>::type *;
    using out_buf = typename __kfifo_pick<bytes, void, T>::type *;
};

template <typename T, unsigned int RecSize>
struct __kfifo_ptr_t : __kfifo_props<T, RecSize> {
    static constexpr bool is_ptr = true;
    struct __kfifo core;
};

template <typename T, unsigned int Size, unsigned int RecSize>
struct __kfifo_static_t : __kfifo_props<T, RecSize> {
    static_assert(Size >= 2 && (Size & (Size - 1)) == 0,
                  "a fifo with its own buffer holds a power of two of at least 2 elements");
    static constexpr bool is_ptr = false;
    struct __kfifo core;
    T buf[Size];
};

struct kfifo : __kfifo_ptr_t<unsigned char, 0> {};
struct kfifo_rec_ptr_1 : __kfifo_ptr_t<unsigned char, 1> {};
struct kfifo_rec_ptr_2 : __kfifo_ptr_t<unsigned char, 2> {};

#define STRUCT_KFIFO_PTR(type) __kfifo_ptr_t<type, 0>
#define STRUCT_KFIFO(type, size) __kfifo_static_t<type, (size), 0>
#define STRUCT_KFIFO_REC_1(size) __kfifo_static_t<unsigned char, (size), 1>
#define STRUCT_KFIFO_REC_2(size) __kfifo_static_t<unsigned char, (size), 2>

#define DECLARE_KFIFO_PTR(fifo, type) STRUCT_KFIFO_PTR(type) fifo
#define DECLARE_KFIFO(fifo, type, size) STRUCT_KFIFO(type, size) fifo
// A fifo with its own buffer, ready to use (a constant initialiser).
#define DEFINE_KFIFO(fifo, type, size) \
    DECLARE_KFIFO(fifo, type, size) = { {}, { 0, 0, (size) - 1, sizeof(type), (fifo).buf }, {} }

template <typename F>
concept kfifo_typed = __is_same(decltype(F::core), struct __kfifo) && requires {
    typename F::element_type;
    F::recsize;
    F::is_ptr;
};

// Sets up a fifo declared with DECLARE_KFIFO or DECLARE_KFIFO_PTR (the
// latter stays uninitialised until kfifo_alloc or kfifo_init).
template <typename F>
static inline void __kfifo_init_typed(F *fifo)
{
    struct __kfifo *k = &fifo->core;
    k->in = 0;
    k->out = 0;
    k->esize = sizeof(typename F::element_type);
    if constexpr (F::is_ptr) {
        k->mask = 0;
        k->data = nullptr;
    } else {
        k->mask = ARRAY_SIZE(fifo->buf) - 1;
        k->data = fifo->buf;
    }
}
#define INIT_KFIFO(fifo) __kfifo_init_typed(&(fifo))

template <kfifo_typed F>
static inline bool kfifo_initialized(const F *fifo) { return fifo->core.mask != 0; }
template <kfifo_typed F>
static inline unsigned int kfifo_esize(const F *fifo) { return fifo->core.esize; }
template <kfifo_typed F>
static inline constexpr size_t kfifo_recsize(const F *) { return F::recsize; }
// Capacity in elements.
template <kfifo_typed F>
static inline unsigned int kfifo_size(const F *fifo) { return fifo->core.mask + 1; }

// Empties the fifo; neither side may be running.
template <kfifo_typed F>
static inline void kfifo_reset(F *fifo)
{
    WRITE_ONCE(fifo->core.in, 0);
    WRITE_ONCE(fifo->core.out, 0);
}
// Drops everything queued; only the consumer may call it.
template <kfifo_typed F>
static inline void kfifo_reset_out(F *fifo) { WRITE_ONCE(fifo->core.out, READ_ONCE(fifo->core.in)); }

// Elements (bytes, with headers, for record fifos) in use.
template <kfifo_typed F>
static inline unsigned int kfifo_len(const F *fifo) { return READ_ONCE(fifo->core.in) - READ_ONCE(fifo->core.out); }
template <kfifo_typed F>
static inline bool kfifo_is_empty(const F *fifo) { return READ_ONCE(fifo->core.in) == READ_ONCE(fifo->core.out); }
template <kfifo_typed F>
static inline bool kfifo_is_full(const F *fifo) { return kfifo_len(fifo) > fifo->core.mask; }

template <kfifo_typed F>
static inline bool kfifo_is_empty_spinlocked(const F *fifo, spinlock_t *lock)
{
    guard<spinlock_irqsave> g(lock);
    return kfifo_is_empty(fifo);
}
template <kfifo_typed F>
static inline bool kfifo_is_empty_spinlocked_noirqsave(const F *fifo, spinlock_t *lock)
{
    guard<spinlock_t> g(lock);
    return kfifo_is_empty(fifo);
}

// Room left: elements, or for a record fifo the longest record that fits.
template <kfifo_typed F>
static inline unsigned int kfifo_avail(const F *fifo)
{
    unsigned int avail = kfifo_size(fifo) - kfifo_len(fifo);
    if constexpr (F::recsize != 0)
        return avail <= F::recsize ? 0 : __kfifo_max_r(avail - F::recsize, F::recsize);
    return avail;
}

// Drops the next element or record; nothing on an empty fifo.
template <kfifo_typed F>
static inline void kfifo_skip(F *fifo)
{
    if constexpr (F::recsize != 0) {
        __kfifo_skip_r(&fifo->core, F::recsize);
    } else if (!kfifo_is_empty(fifo)) {
        WRITE_ONCE(fifo->core.out, fifo->core.out + 1);
    }
}

// Length of the next record (0 when empty), or the element count.
template <kfifo_typed F>
static inline unsigned int kfifo_peek_len(F *fifo)
{
    if constexpr (F::recsize != 0)
        return __kfifo_len_r(&fifo->core, F::recsize);
    return kfifo_len(fifo);
}

// Allocation and caller-supplied buffers exist only for fifos without a
// buffer of their own. size counts elements and is rounded up to a power
// of two for kfifo_alloc; kfifo_init takes the buffer's size in bytes and
// rounds the element count down.
template <kfifo_typed F>
    requires F::is_ptr
[[nodiscard]] static inline int kfifo_alloc(F *fifo, unsigned int size, gfp_t gfp_mask)
{
    return __kfifo_alloc(&fifo->core, size, sizeof(typename F::element_type), gfp_mask);
}
template <kfifo_typed F>
    requires F::is_ptr
static inline void kfifo_free(F *fifo)
{
    __kfifo_free(&fifo->core);
}
template <kfifo_typed F>
    requires F::is_ptr
[[nodiscard]] static inline int kfifo_init(F *fifo, void *buffer, unsigned int size)
{
    return __kfifo_init(&fifo->core, buffer, size, sizeof(typename F::element_type));
}

// Copies in up to n elements, or one record of n bytes (all or nothing).
// Returns the elements or bytes stored.
template <kfifo_typed F>
static inline unsigned int kfifo_in(F *fifo, typename F::in_buf buf, unsigned int n)
{
    if constexpr (F::recsize != 0)
        return __kfifo_in_r(&fifo->core, buf, n, F::recsize);
    return __kfifo_in(&fifo->core, buf, n);
}

// Takes up to n elements, or the next record (at most n bytes of it; the
// rest of a longer record is dropped). Returns the elements or bytes copied.
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_out(F *fifo, typename F::out_buf buf, unsigned int n)
{
    if constexpr (F::recsize != 0)
        return __kfifo_out_r(&fifo->core, buf, n, F::recsize);
    return __kfifo_out(&fifo->core, buf, n);
}

// kfifo_out without taking anything.
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_out_peek(F *fifo, typename F::out_buf buf, unsigned int n)
{
    if constexpr (F::recsize != 0)
        return __kfifo_out_peek_r(&fifo->core, buf, n, F::recsize);
    return __kfifo_out_peek(&fifo->core, buf, n);
}

// One element: 1 if stored (0 when full), 1 if taken (0 when empty).
template <kfifo_typed F>
static inline unsigned int kfifo_put(F *fifo, typename F::element_type val)
{
    return kfifo_in(fifo, &val, 1);
}
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_get(F *fifo, typename F::element_type *val)
{
    return kfifo_out(fifo, val, 1);
}
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_peek(F *fifo, typename F::element_type *val)
{
    return kfifo_out_peek(fifo, val, 1);
}

// Forms for several producers or several consumers sharing one lock.
template <kfifo_typed F>
static inline unsigned int kfifo_in_spinlocked(F *fifo, typename F::in_buf buf, unsigned int n, spinlock_t *lock)
{
    guard<spinlock_irqsave> g(lock);
    return kfifo_in(fifo, buf, n);
}
template <kfifo_typed F>
static inline unsigned int kfifo_in_spinlocked_noirqsave(F *fifo, typename F::in_buf buf, unsigned int n,
                                                         spinlock_t *lock)
{
    guard<spinlock_t> g(lock);
    return kfifo_in(fifo, buf, n);
}
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_out_spinlocked(F *fifo, typename F::out_buf buf, unsigned int n,
                                                              spinlock_t *lock)
{
    guard<spinlock_irqsave> g(lock);
    return kfifo_out(fifo, buf, n);
}
template <kfifo_typed F>
[[nodiscard]] static inline unsigned int kfifo_out_spinlocked_noirqsave(F *fifo, typename F::out_buf buf,
                                                                       unsigned int n, spinlock_t *lock)
{
    guard<spinlock_t> g(lock);
    return kfifo_out(fifo, buf, n);
}
