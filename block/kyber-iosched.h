#pragma once
// The Kyber scheduler's state, shared with its host tests: token pools per
// domain, per-CPU latency histograms and the per-hardware-queue lists.
#include "blk-mq.h"
#include <norix/elevator.h>
#include <norix/sbitmap.h>
#include <norix/timer.h>

enum {
    KYBER_READ,
    KYBER_WRITE,
    KYBER_DISCARD,
    KYBER_OTHER,
    KYBER_NUM_DOMAINS,
};

enum {
    KYBER_TOTAL_LATENCY,  // from allocation to completion
    KYBER_IO_LATENCY,     // from issue to the driver to completion
};

constexpr unsigned int KYBER_LATENCY_SHIFT = 2;
constexpr unsigned int KYBER_GOOD_BUCKETS = 1u << KYBER_LATENCY_SHIFT;
constexpr unsigned int KYBER_LATENCY_BUCKETS = 2u << KYBER_LATENCY_SHIFT;
constexpr unsigned int KYBER_ASYNC_PERCENT = 75;

struct kyber_cpu_latency {
    atomic_t buckets[KYBER_OTHER][2][KYBER_LATENCY_BUCKETS];
};

struct kyber_ctx_queue {
    spinlock_t lock;
    struct list_head rq_list[KYBER_NUM_DOMAINS];
};

struct kyber_queue_data {
    struct request_queue *q;
    dev_t dev;
    struct sbitmap_queue domain_tokens[KYBER_NUM_DOMAINS];
    unsigned int async_depth;
    struct kyber_cpu_latency *cpu_latency;
    struct timer_list timer;
    // Only the timer touches these.
    unsigned int latency_buckets[KYBER_OTHER][2][KYBER_LATENCY_BUCKETS];
    unsigned long latency_timeout[KYBER_OTHER];
    int domain_p99[KYBER_OTHER];
    u64 latency_targets[KYBER_OTHER];
};

struct kyber_hctx_data {
    spinlock_t lock;
    struct list_head rqs[KYBER_NUM_DOMAINS];
    unsigned int cur_domain;
    unsigned int batching;
    struct kyber_ctx_queue *kcqs;
    struct sbitmap kcq_map[KYBER_NUM_DOMAINS];
    struct sbq_wait domain_wait[KYBER_NUM_DOMAINS];
    struct sbq_wait_state *domain_ws[KYBER_NUM_DOMAINS];
    atomic_t wait_index[KYBER_NUM_DOMAINS];
};

unsigned int kyber_latency_bucket(u64 target, u64 latency);
int calculate_percentile(struct kyber_queue_data *kqd, unsigned int sched_domain, unsigned int type,
                         unsigned int percentile);
void kyber_timer_fn(struct timer_list *t);
int kyber_init(void);
