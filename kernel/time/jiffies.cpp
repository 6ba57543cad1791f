// The tick counter.
#include <norix/jiffies.h>

// Advanced by the CPU holding the tick duty, under jiffies_lock inside a
// jiffies_seq write section.
u64 jiffies_64 __aligned(64) = INITIAL_JIFFIES;
// The low word of jiffies_64 (little-endian), one load on this machine.
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

DEFINE_RAW_SPINLOCK(jiffies_lock);
seqcount_raw_spinlock_t jiffies_seq = SEQCNT_RAW_SPINLOCK_ZERO(jiffies_seq, &jiffies_lock);

u64 get_jiffies_64(void)
{
    unsigned int seq;
    u64 ret;

    do {
        seq = read_seqcount_begin(&jiffies_seq);
        ret = jiffies_64;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return ret;
}
