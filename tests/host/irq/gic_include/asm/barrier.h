#pragma once
// Host build of the GIC test: the layer's barriers, with store barriers to
// the inner-shareable domain also noted in the model's access log, so that
// their place among the register writes can be checked.
#define isb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
void gic_model_note_barrier(const char *what);
#define dsb(opt) (gic_model_note_barrier("dsb " #opt), __atomic_thread_fence(__ATOMIC_SEQ_CST))
#define dmb(opt) __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define dma_rmb() rmb()
#define dma_wmb() wmb()
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_store_mb(var, value) do { WRITE_ONCE(var, value); smp_mb(); } while (0)
