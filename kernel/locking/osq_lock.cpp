// The optimistic-spin queue: CPUs that want to spin on a lock's owner queue
// here first, so that only the head spins on the lock's cache line; the
// others each poll a flag in their own node. A queued CPU whose task must
// reschedule leaves the queue from wherever it stands.
//
// The lock word holds the encoded CPU (number + 1) of the tail, so one word
// in the lock suffices; the nodes are per CPU, which is safe because the
// spinner runs with preemption disabled.
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/sched.h>
#include <norix/smp.h>

struct optimistic_spin_node {
    struct optimistic_spin_node *next, *prev;
    int locked; // set by the predecessor when this node reaches the head
    int cpu;    // encoded CPU number of this node
};

static DEFINE_PER_CPU_ALIGNED(struct optimistic_spin_node, osq_node);

static inline int encode_cpu(int cpu_nr) { return cpu_nr + 1; }

static inline struct optimistic_spin_node *decode_cpu(int encoded_cpu_val)
{
    return per_cpu_ptr(&osq_node, encoded_cpu_val - 1);
}

// Finds the successor of `node` for a CPU leaving the queue (with `prev`
// its predecessor, or null when unlocking). Returns null when node was the
// tail and the tail now points back at prev.
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
                                                  struct optimistic_spin_node *node, int old_cpu)
{
    int curr = node->cpu;

    for (;;) {
        int expected = curr;
        if (atomic_read(&lock->tail) == curr && atomic_try_cmpxchg_acquire(&lock->tail, &expected, old_cpu))
            return nullptr;

        // A successor that has swapped itself in as tail links itself into
        // node->next shortly; take it from there.
        if (READ_ONCE(node->next)) {
            struct optimistic_spin_node *next = xchg(&node->next, nullptr);
            if (next)
                return next;
        }
        cpu_relax();
    }
}

bool osq_lock(struct optimistic_spin_queue *lock)
{
    struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
    struct optimistic_spin_node *prev, *next;
    int curr = encode_cpu(smp_processor_id());
    int old;

    node->locked = 0;
    node->next = nullptr;
    node->cpu = curr;

    old = atomic_xchg(&lock->tail, curr);
    if (old == OSQ_UNLOCKED_VAL)
        return true;

    prev = decode_cpu(old);
    node->prev = prev;
    // The node must be complete before prev can see it.
    smp_wmb();
    WRITE_ONCE(prev->next, node);

    while (!smp_load_acquire(&node->locked)) {
        if (need_resched())
            goto unqueue;
        cpu_relax();
    }
    return true;

unqueue:
    // Step A: cut prev's link to us, unless we are being handed the lock
    // right now. A predecessor leaving the queue may change node->prev.
    for (;;) {
        struct optimistic_spin_node *expected = node;
        if (READ_ONCE(prev->next) == node &&
            __atomic_compare_exchange_n(&prev->next, &expected, nullptr, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            break;
        if (smp_load_acquire(&node->locked))
            return true;
        cpu_relax();
        prev = READ_ONCE(node->prev);
    }

    // Step B: find our successor, or make prev the tail again.
    next = osq_wait_next(lock, node, prev->cpu);
    if (!next)
        return false;

    // Step C: link prev and next around us.
    WRITE_ONCE(next->prev, prev);
    WRITE_ONCE(prev->next, next);
    return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
    struct optimistic_spin_node *node, *next;
    int curr = encode_cpu(smp_processor_id());
    int expected = curr;

    // Fast path: nobody queued behind us.
    if (atomic_try_cmpxchg_release(&lock->tail, &expected, OSQ_UNLOCKED_VAL))
        return;

    node = this_cpu_ptr(&osq_node);
    next = xchg(&node->next, nullptr);
    if (next) {
        smp_store_release(&next->locked, 1);
        return;
    }

    next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
    if (next)
        smp_store_release(&next->locked, 1);
}
