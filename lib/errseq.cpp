// Lock-free error sequence counters.
#include <norix/errseq.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/atomic.h>

#define ERRSEQ_SHIFT 12
#define MAX_ERRNO 4095
#define ERRSEQ_SEEN (1U << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1U << (ERRSEQ_SHIFT + 1))

errseq_t errseq_set(errseq_t *eseq, int err)
{
    errseq_t cur, old;

    old = READ_ONCE(*eseq);
    if (WARN(unlikely(err == 0 || (unsigned int)-err > MAX_ERRNO), "err = %d\n", err))
        return old;

    for (;;) {
        errseq_t n = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | -err;

        // Only an error somebody has seen needs a new counter value; an
        // unseen one will be reported anyway.
        if (old & ERRSEQ_SEEN)
            n += ERRSEQ_CTR_INC;
        if (n == old) {
            cur = n;
            break;
        }
        cur = cmpxchg(eseq, old, n);
        // Done if we swapped it in, or another writer stored the same;
        // either way the counter now holds the new value.
        if (likely(cur == old || cur == n)) {
            cur = n;
            break;
        }
        old = cur;
    }
    return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
    errseq_t old = READ_ONCE(*eseq);

    // An error nobody has seen yet must still reach this cursor.
    if (!(old & ERRSEQ_SEEN))
        old = 0;
    return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
    errseq_t cur = READ_ONCE(*eseq);

    if (likely(cur == since))
        return 0;
    return -(int)(cur & MAX_ERRNO);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
    int err = 0;
    errseq_t old, n;

    old = READ_ONCE(*eseq);
    if (old != *since) {
        n = old | ERRSEQ_SEEN;
        // One attempt is enough: a failure means a writer or another
        // reader changed the value, and either way it is reported.
        if (n != old)
            cmpxchg(eseq, old, n);
        *since = n;
        err = -(int)(n & MAX_ERRNO);
    }
    return err;
}
