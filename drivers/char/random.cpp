// The kernel's random-number generator: an input pool that is a running
// BLAKE2s hash of every source of unpredictability, a ChaCha20 generator
// keyed from it with fast key erasure (a base key, and per-CPU keys derived
// from it), per-CPU batches of small values, and the boot seeding.
#include <norix/random.h>
#include <norix/crypto/blake2s.h>
#include <norix/crypto/chacha.h>
#include <norix/atomic.h>
#include <norix/bitops.h>
#include <norix/cpu.h>
#include <norix/delay.h>
#include <norix/init.h>
#include <norix/irq_regs.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/notifier.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <norix/utsname.h>
#include <norix/wait.h>
#include <norix/workqueue.h>
#include <norix/kstrtox.h>
#include <norix/genhd.h>
#include <norix/kthread.h>
#include <norix/slab.h>
#include <norix/cpumask.h>
#include <norix/preempt.h>
#include <norix/sched/isolation.h>
#include <asm/ptrace.h>

enum {
    POOL_BITS = BLAKE2S_HASH_SIZE * 8,
    POOL_READY_BITS = POOL_BITS,
    POOL_EARLY_BITS = POOL_READY_BITS / 2,
};

static constexpr unsigned long CRNG_RESEED_START_INTERVAL = HZ;
static constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * HZ;

static enum { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 } crng_init = CRNG_EMPTY;
// The one-way ready flag the hot paths test.
static bool crng_is_ready_flag;
// Set by start-up once options may flip static keys.
extern bool static_key_initialized;
#define crng_ready() (__atomic_load_n(&crng_is_ready_flag, __ATOMIC_ACQUIRE) || crng_init >= CRNG_READY)

static DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
static ATOMIC_NOTIFIER_HEAD(random_ready_notifier);
static bool trust_cpu __initdata = true;
static bool trust_bootloader __initdata = true;

// An unparsable value leaves the default.
static int __init parse_trust_cpu(char *arg)
{
    (void)kstrtobool(arg, &trust_cpu);
    return 0;
}
static int __init parse_trust_bootloader(char *arg)
{
    (void)kstrtobool(arg, &trust_bootloader);
    return 0;
}
early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);

// An entropy sample: the delay timer's count, else the clocksource's.
static unsigned long random_get_entropy(void)
{
    unsigned long v;
    if (!read_current_timer(&v) && v)
        return v;
    return random_get_entropy_fallback();
}

bool rng_is_initialized(void) { return crng_ready(); }

/* The input pool. */

static struct {
    struct blake2s_state hash;
    spinlock_t lock;
    unsigned int init_bits;
} input_pool = {
    .hash = { .h = { BLAKE2S_IV0 ^ (0x01010000 | BLAKE2S_HASH_SIZE), BLAKE2S_IV1, BLAKE2S_IV2, BLAKE2S_IV3,
                     BLAKE2S_IV4, BLAKE2S_IV5, BLAKE2S_IV6, BLAKE2S_IV7 },
              .t = {},
              .f = {},
              .buf = {},
              .buflen = 0,
              .outlen = BLAKE2S_HASH_SIZE },
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
    .init_bits = 0,
};

static void _mix_pool_bytes(const void *buf, size_t len)
{
    blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

static void mix_pool_bytes(const void *buf, size_t len)
{
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(buf, len);
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

// 32 bytes that depend on everything absorbed so far; the pool is re-keyed
// from them so that its next state cannot be run backwards.
static void extract_entropy(void *buf, size_t len)
{
    unsigned long flags;
    u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
    struct {
        unsigned long rdseed[32 / sizeof(long)];
        u32 counter;
    } block;

    // No processor random source here: every word is a timer sample.
    for (size_t i = 0; i < ARRAY_SIZE(block.rdseed); i++)
        block.rdseed[i] = random_get_entropy();

    spin_lock_irqsave(&input_pool.lock, flags);
    blake2s_final(&input_pool.hash, seed);
    block.counter = 0;
    blake2s(next_key, reinterpret_cast<const u8 *>(&block), seed, sizeof(next_key), sizeof(block), sizeof(seed));
    blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
    spin_unlock_irqrestore(&input_pool.lock, flags);
    memzero_explicit(next_key, sizeof(next_key));

    u8 *out = static_cast<u8 *>(buf);
    while (len) {
        size_t i = min_t(size_t, len, BLAKE2S_HASH_SIZE);
        ++block.counter;
        blake2s(out, reinterpret_cast<const u8 *>(&block), seed, i, sizeof(block), sizeof(seed));
        len -= i;
        out += i;
    }
    memzero_explicit(seed, sizeof(seed));
    memzero_explicit(&block, sizeof(block));
}

/* The generator. */

static struct {
    u8 key[CHACHA_KEY_SIZE] __aligned(__alignof__(long));
    unsigned long generation;
    spinlock_t lock;
} base_crng = { .key = {}, .generation = 0, .lock = __SPIN_LOCK_UNLOCKED(base_crng.lock) };

struct crng {
    u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
};

static DEFINE_PER_CPU(struct crng, crngs) = { .key = {}, .generation = ULONG_MAX };

static bool crng_reseed_early = true;

// Half the uptime (at least one second) during the first two minutes,
// a minute afterwards.
static unsigned int crng_reseed_interval(void)
{
    if (unlikely(READ_ONCE(crng_reseed_early))) {
        time64_t uptime = ktime_get_seconds();
        if (uptime >= CRNG_RESEED_INTERVAL / HZ * 2)
            WRITE_ONCE(crng_reseed_early, false);
        else
            return max_t(unsigned int, CRNG_RESEED_START_INTERVAL, (unsigned int)uptime / 2 * HZ);
    }
    return CRNG_RESEED_INTERVAL;
}

static void crng_reseed(struct work_struct *work);
static DECLARE_DELAYED_WORK(next_reseed, crng_reseed);

static void crng_reseed(struct work_struct *work)
{
    unsigned long flags;
    unsigned long next_gen;
    u8 key[CHACHA_KEY_SIZE];

    // An extra reseed does not postpone the scheduled one.
    if (likely(system_unbound_wq))
        queue_delayed_work(system_unbound_wq, &next_reseed, crng_reseed_interval());

    extract_entropy(key, sizeof(key));

    spin_lock_irqsave(&base_crng.lock, flags);
    memcpy(base_crng.key, key, sizeof(base_crng.key));
    next_gen = base_crng.generation + 1;
    // ULONG_MAX marks a CPU key that was never set.
    if (next_gen == ULONG_MAX)
        ++next_gen;
    WRITE_ONCE(base_crng.generation, next_gen);
    if (!crng_ready())
        crng_init = CRNG_READY;
    spin_unlock_irqrestore(&base_crng.lock, flags);
    memzero_explicit(key, sizeof(key));
}

// One ChaCha block under key: its first 32 bytes become the new key, the
// next random_data_len go to the caller; chacha_state keeps the old key
// with the counter at 1 for more output.
static void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS],
                                  u8 *random_data, size_t random_data_len)
{
    u8 first_block[CHACHA_BLOCK_SIZE];

    BUG_ON(random_data_len > 32);
    chacha_init_consts(chacha_state);
    for (int i = 0; i < 8; i++)
        chacha_state[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | (u32)key[4 * i + 3] << 24;
    memset(&chacha_state[12], 0, sizeof(u32) * 4);
    chacha20_block(chacha_state, first_block);

    memcpy(key, first_block, CHACHA_KEY_SIZE);
    memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
    memzero_explicit(first_block, sizeof(first_block));
}

static void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data, size_t random_data_len)
{
    unsigned long flags;
    struct crng *crng;

    BUG_ON(random_data_len > 32);

    // Before readiness everything comes from the base key, itself taken
    // from the pool on first use so even early output depends on it.
    if (!crng_ready()) {
        bool ready;
        spin_lock_irqsave(&base_crng.lock, flags);
        ready = crng_ready();
        if (!ready) {
            if (crng_init == CRNG_EMPTY)
                extract_entropy(base_crng.key, sizeof(base_crng.key));
            crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
        }
        spin_unlock_irqrestore(&base_crng.lock, flags);
        if (!ready)
            return;
    }

    local_irq_save(flags);
    crng = raw_cpu_ptr(&crngs);
    if (unlikely(crng->generation != READ_ONCE(base_crng.generation))) {
        spin_lock(&base_crng.lock);
        crng_fast_key_erasure(base_crng.key, chacha_state, crng->key, sizeof(crng->key));
        crng->generation = base_crng.generation;
        spin_unlock(&base_crng.lock);
    }
    crng_fast_key_erasure(crng->key, chacha_state, random_data, random_data_len);
    local_irq_restore(flags);
}

static void _get_random_bytes(void *buf, size_t len)
{
    u32 chacha_state[CHACHA_STATE_WORDS];
    u8 tmp[CHACHA_BLOCK_SIZE];
    u8 *out = static_cast<u8 *>(buf);

    if (!len)
        return;
    size_t first_block_len = min_t(size_t, 32, len);
    crng_make_state(chacha_state, out, first_block_len);
    len -= first_block_len;
    out += first_block_len;

    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            chacha20_block(chacha_state, tmp);
            memcpy(out, tmp, len);
            memzero_explicit(tmp, sizeof(tmp));
            break;
        }
        chacha20_block(chacha_state, out);
        if (unlikely(chacha_state[12] == 0))
            ++chacha_state[13];
        len -= CHACHA_BLOCK_SIZE;
        out += CHACHA_BLOCK_SIZE;
    }
    memzero_explicit(chacha_state, sizeof(chacha_state));
}

void get_random_bytes(void *buf, size_t len) { _get_random_bytes(buf, len); }

// Per-CPU batches: 96 bytes each, thrown away when the base key changes.
template <typename T> struct random_batch {
    T entropy[96 / sizeof(T)];
    unsigned long generation;
    unsigned int position;
};

static DEFINE_PER_CPU(random_batch<u8>, batched_entropy_u8) = { {}, 0, UINT_MAX };
static DEFINE_PER_CPU(random_batch<u16>, batched_entropy_u16) = { {}, 0, UINT_MAX };
static DEFINE_PER_CPU(random_batch<u32>, batched_entropy_u32) = { {}, 0, UINT_MAX };
static DEFINE_PER_CPU(random_batch<u64>, batched_entropy_u64) = { {}, 0, UINT_MAX };

template <typename T> static T get_random_batched(random_batch<T> *pcpu_batch)
{
    T ret;
    unsigned long flags;

    if (!crng_ready()) {
        _get_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    local_irq_save(flags);
    random_batch<T> *batch = raw_cpu_ptr(pcpu_batch);
    unsigned long next_gen = READ_ONCE(base_crng.generation);
    if (batch->position >= ARRAY_SIZE(batch->entropy) || next_gen != batch->generation) {
        _get_random_bytes(batch->entropy, sizeof(batch->entropy));
        batch->position = 0;
        batch->generation = next_gen;
    }
    ret = batch->entropy[batch->position];
    batch->entropy[batch->position] = 0;
    ++batch->position;
    local_irq_restore(flags);
    return ret;
}

u8 get_random_u8(void) { return get_random_batched(&batched_entropy_u8); }
u16 get_random_u16(void) { return get_random_batched(&batched_entropy_u16); }
u32 get_random_u32(void) { return get_random_batched(&batched_entropy_u32); }
u64 get_random_u64(void) { return get_random_batched(&batched_entropy_u64); }

u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (unlikely(!ceil))
        return rand;
    u64 mult = (u64)ceil * rand;
    if (unlikely((u32)mult < ceil)) {
        u32 bound = -ceil % ceil;
        while (unlikely((u32)mult < bound))
            mult = (u64)ceil * get_random_u32();
    }
    return mult >> 32;
}

/* Crediting. */

static void crng_set_ready(struct work_struct *work) { __atomic_store_n(&crng_is_ready_flag, true, __ATOMIC_RELEASE); }
static DECLARE_WORK(set_ready, crng_set_ready);

static void _credit_init_bits(size_t bits)
{
    unsigned int add = min_t(size_t, bits, POOL_BITS);
    unsigned int orig, init_bits;
    unsigned long flags;

    if (!bits)
        return;
    orig = __atomic_load_n(&input_pool.init_bits, __ATOMIC_RELAXED);
    do {
        init_bits = min_t(unsigned int, POOL_BITS, orig + add);
    } while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, init_bits, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));

    if (orig < POOL_READY_BITS && init_bits >= POOL_READY_BITS) {
        crng_reseed(nullptr);
        if (static_key_initialized && system_unbound_wq)
            queue_work(system_unbound_wq, &set_ready);
        atomic_notifier_call_chain(&random_ready_notifier, 0, nullptr);
        wake_up_interruptible(&crng_init_wait);
        pr_notice("random: crng init done\n");
    } else if (orig < POOL_EARLY_BITS && init_bits >= POOL_EARLY_BITS) {
        spin_lock_irqsave(&base_crng.lock, flags);
        if (crng_init == CRNG_EMPTY) {
            extract_entropy(base_crng.key, sizeof(base_crng.key));
            crng_init = CRNG_EARLY;
        }
        spin_unlock_irqrestore(&base_crng.lock, flags);
    }
}

static void credit_init_bits(size_t bits)
{
    if (!crng_ready())
        _credit_init_bits(bits);
}

/* Sources. */

void add_device_randomness(const void *buf, size_t len)
{
    unsigned long entropy = random_get_entropy();
    unsigned long flags;
    spin_lock_irqsave(&input_pool.lock, flags);
    _mix_pool_bytes(&entropy, sizeof(entropy));
    _mix_pool_bytes(buf, len);
    spin_unlock_irqrestore(&input_pool.lock, flags);
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    mix_pool_bytes(buf, len);
    if (trust_bootloader)
        credit_init_bits(len * 8);
}

// Interrupt timing: two HalfSipHash rounds per interrupt into a per-CPU
// fast pool, handed to the input pool by a timer once a second or every
// 1,024 interrupts.
struct fast_pool {
    unsigned long pool[4];
    unsigned long last;
    unsigned int count;
    struct timer_list mix;
};

static void mix_interrupt_randomness(struct timer_list *work);

static DEFINE_PER_CPU(struct fast_pool, irq_randomness) = {
    .pool = { 0, 0, 0x6c796765UL, 0x74656462UL },
    .last = 0,
    .count = 0,
    .mix = __TIMER_INITIALIZER(mix_interrupt_randomness, 0),
};

static constexpr unsigned int MIX_INFLIGHT = 1U << 31;

#define SIPROUND(v0, v1, v2, v3)                                               \
    do {                                                                       \
        v0 += v1; v1 = rol32(v1, 5); v1 ^= v0; v0 = rol32(v0, 16);             \
        v2 += v3; v3 = rol32(v3, 8); v3 ^= v2;                                 \
        v0 += v3; v3 = rol32(v3, 7); v3 ^= v0;                                 \
        v2 += v1; v1 = rol32(v1, 13); v1 ^= v2; v2 = rol32(v2, 16);            \
    } while (0)

static void fast_mix(unsigned long s[4], unsigned long v1, unsigned long v2)
{
    s[3] ^= v1;
    SIPROUND(s[0], s[1], s[2], s[3]);
    s[0] ^= v1;
    s[3] ^= v2;
    SIPROUND(s[0], s[1], s[2], s[3]);
    s[0] ^= v2;
}

static void mix_interrupt_randomness(struct timer_list *work)
{
    struct fast_pool *fast_pool = container_of(work, struct fast_pool, mix);
    unsigned long pool[2];
    unsigned int count;

    local_irq_disable();
    // The timer may have moved CPUs across a hot-unplug.
    if (fast_pool != this_cpu_ptr(&irq_randomness)) {
        local_irq_enable();
        return;
    }
    memcpy(pool, fast_pool->pool, sizeof(pool));
    count = fast_pool->count;
    fast_pool->count = 0;
    fast_pool->last = jiffies;
    local_irq_enable();

    mix_pool_bytes(pool, sizeof(pool));
    credit_init_bits(clamp_t(unsigned int, (count & U16_MAX) / 64, 1, sizeof(pool) * 8));
    memzero_explicit(pool, sizeof(pool));
}

void add_interrupt_randomness(int irq)
{
    struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
    struct pt_regs *regs = get_irq_regs();
    unsigned int new_count;

    fast_mix(fast_pool->pool, random_get_entropy(),
             (regs ? instruction_pointer(regs) : (unsigned long)__builtin_return_address(0)) ^
                 __builtin_bswap32((u32)irq));
    new_count = ++fast_pool->count;

    if (new_count & MIX_INFLIGHT)
        return;
    if (new_count < 1024 && !time_is_before_jiffies(fast_pool->last + HZ))
        return;

    fast_pool->count |= MIX_INFLIGHT;
    if (!timer_pending(&fast_pool->mix)) {
        fast_pool->mix.expires = jiffies;
        add_timer_on(&fast_pool->mix, raw_smp_processor_id());
    }
}

// Event timing (input events, disk completions): the sample and the event
// number are mixed; the credit estimate is the smallest of the first three
// differences between event times.
struct timer_rand_state {
    unsigned long last_time;
    long last_delta, last_delta2;
};

static void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
    unsigned long entropy = random_get_entropy(), now = jiffies;
    unsigned int bits;

    if (in_hardirq()) {
        // The interrupt core hands the fast pool off after the handlers.
        fast_mix(this_cpu_ptr(&irq_randomness)->pool, entropy, num);
    } else {
        unsigned long flags;
        spin_lock_irqsave(&input_pool.lock, flags);
        _mix_pool_bytes(&entropy, sizeof(entropy));
        _mix_pool_bytes(&num, sizeof(num));
        spin_unlock_irqrestore(&input_pool.lock, flags);
    }

    if (crng_ready())
        return;

    long delta = (long)(now - READ_ONCE(state->last_time));
    WRITE_ONCE(state->last_time, now);
    long delta2 = delta - READ_ONCE(state->last_delta);
    WRITE_ONCE(state->last_delta, delta);
    long delta3 = delta2 - READ_ONCE(state->last_delta2);
    WRITE_ONCE(state->last_delta2, delta2);

    unsigned long d1 = delta < 0 ? -(unsigned long)delta : (unsigned long)delta;
    unsigned long d2 = delta2 < 0 ? -(unsigned long)delta2 : (unsigned long)delta2;
    unsigned long d3 = delta3 < 0 ? -(unsigned long)delta3 : (unsigned long)delta3;
    d1 = min(d1, min(d2, d3));
    bits = min_t(unsigned int, fls((unsigned int)(d1 >> 1)), 11);

    // In an interrupt the next hand-off credits the bits: count 64 per bit,
    // less the one the interrupt itself adds.
    if (in_hardirq())
        this_cpu_ptr(&irq_randomness)->count += max(1u, bits * 64) - 1;
    else
        _credit_init_bits(bits);
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    static unsigned char last_value;
    static struct timer_rand_state input_timer_state = { INITIAL_JIFFIES, 0, 0 };

    // Autorepeat and the like: the same value again says nothing new.
    if (value == last_value)
        return;
    last_value = (unsigned char)value;
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_disk_randomness(struct gendisk *disk)
{
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
}

void rand_initialize_disk(struct gendisk *disk)
{
    // Without the state the disk simply contributes nothing.
    auto *state = static_cast<struct timer_rand_state *>(kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL));
    if (state) {
        state->last_time = INITIAL_JIFFIES;
        disk->random = state;
    }
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
    mix_pool_bytes(buf, len);
    credit_init_bits(entropy);
    // While crediting towards readiness the caller feeds more at once;
    // afterwards it comes back once per reseed interval.
    if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy))
        schedule_timeout_interruptible(crng_reseed_interval());
}

int execute_with_initialized_rng(struct notifier_block *nb)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&random_ready_notifier.lock, flags);
    if (crng_ready())
        nb->notifier_call(nb, 0, nullptr);
    else // the chain's lock is held already: add to its list directly
        ret = raw_notifier_chain_register(reinterpret_cast<struct raw_notifier_head *>(&random_ready_notifier.head), nb);
    spin_unlock_irqrestore(&random_ready_notifier.lock, flags);
    return ret;
}

/* Jitter entropy: the cycle counter sampled around a timer that keeps
   firing on another CPU while this one schedules. */

enum {
    NUM_TRIAL_SAMPLES = 8192,
    MAX_SAMPLES_PER_BIT = HZ / 15,
};

struct entropy_timer_state {
    unsigned long entropy;
    struct timer_list timer;
    atomic_t samples;
    unsigned int samples_per_bit;
} __aligned(64);

static void entropy_timer(struct timer_list *timer)
{
    struct entropy_timer_state *state = container_of(timer, struct entropy_timer_state, timer);
    unsigned long entropy = random_get_entropy();

    mix_pool_bytes(&entropy, sizeof(entropy));
    if (atomic_inc_return(&state->samples) % state->samples_per_bit == 0)
        credit_init_bits(1);
}

static void try_to_generate_entropy(void)
{
    struct entropy_timer_state stack;
    unsigned int i, num_different = 0;
    unsigned long last = random_get_entropy();
    int cpu = -1;

    for (i = 0; i < NUM_TRIAL_SAMPLES - 1; i++) {
        stack.entropy = random_get_entropy();
        if (stack.entropy != last)
            num_different++;
        last = stack.entropy;
    }
    stack.samples_per_bit = DIV_ROUND_UP(NUM_TRIAL_SAMPLES, num_different + 1);
    if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
        return;

    atomic_set(&stack.samples, 0);
    timer_setup(&stack.timer, entropy_timer, 0);
    while (!crng_ready() && !signal_pending(current)) {
        // Re-arm only once the last run of the handler is over.
        if (!timer_pending(&stack.timer) && try_to_del_timer_sync(&stack.timer) >= 0) {
            struct cpumask timer_cpus;
            unsigned int num_cpus;

            preempt_disable();
            if (!cpumask_and(&timer_cpus, housekeeping_cpumask(HK_TYPE_TIMER), cpu_online_mask))
                cpumask_copy(&timer_cpus, cpu_online_mask);
            num_cpus = cpumask_weight(&timer_cpus);
            // Another CPU where there is one: the point is to race it.
            do {
                cpu = (int)cpumask_next(cpu, &timer_cpus);
                if (cpu >= nr_cpu_ids)
                    cpu = (int)cpumask_first(&timer_cpus);
            } while (cpu == (int)smp_processor_id() && num_cpus > 1);
            stack.timer.expires = jiffies;
            add_timer_on(&stack.timer, cpu);
            preempt_enable();
        }
        mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
        schedule();
        stack.entropy = random_get_entropy();
    }
    mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
    timer_delete_sync(&stack.timer);
}

/* Waiting. */

int wait_for_random_bytes(void)
{
    while (!crng_ready()) {
        try_to_generate_entropy();
        int ret = wait_event_interruptible_timeout(crng_init_wait, crng_ready(), HZ);
        if (ret)
            return ret > 0 ? 0 : ret;
    }
    return 0;
}

/* Boot. */

void __init random_init_early(const char *command_line)
{
    // Nothing secret, but different from machine to machine.
    _mix_pool_bytes(&init_uts_ns.name, sizeof(init_uts_ns.name));
    _mix_pool_bytes(command_line, strlen(command_line));
    // No processor random source to credit on this architecture.
    if (crng_ready())
        crng_reseed(nullptr);
}

void __init random_init(void)
{
    unsigned long entropy = random_get_entropy();
    ktime_t now = ktime_get_real();

    _mix_pool_bytes(&now, sizeof(now));
    _mix_pool_bytes(&entropy, sizeof(entropy));
    add_device_randomness(nullptr, 0);

    if (crng_init >= CRNG_READY)
        crng_set_ready(nullptr);
    // Readiness before the workqueues existed: this reseed starts the
    // periodic schedule.
    if (crng_ready())
        crng_reseed(nullptr);

    WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

int random_prepare_cpu(unsigned int cpu)
{
    per_cpu_ptr(&crngs, cpu)->generation = ULONG_MAX;
    per_cpu_ptr(&batched_entropy_u8, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u16, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u32, cpu)->position = UINT_MAX;
    per_cpu_ptr(&batched_entropy_u64, cpu)->position = UINT_MAX;
    return 0;
}

int random_online_cpu(unsigned int cpu)
{
    per_cpu_ptr(&irq_randomness, cpu)->count = 0;
    return 0;
}
