#pragma once
// Dynamic interrupt moderation: from per-window rates of a queue's
// traffic, walk a ladder of coalescing profiles towards the best one and
// park there until the traffic changes.
#include <norix/types.h>

#define DIM_NEVENTS 64  // events per measurement window

struct dim_sample {
    ktime_t time;
    u32 pkt_ctr;
    u32 byte_ctr;
    u16 event_ctr;
    u32 comp_ctr;
};

struct dim_stats {
    int ppms;       // packets per millisecond
    int bpms;       // bytes per millisecond
    int epms;       // events per millisecond
    int cpms;       // completions per millisecond
    int cpe_ratio;  // completions per event, times 100
};

struct dim_cq_moder {
    u16 usec;
    u16 pkts;
    u16 comps;
    u8 cq_period_mode;
};

enum dim_cq_period_mode {
    DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
    DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
    DIM_CQ_PERIOD_NUM_MODES
};

enum dim_state {
    DIM_START_MEASURE,
    DIM_MEASURE_IN_PROGRESS,
    DIM_APPLY_NEW_PROFILE,
};

enum dim_tune_state {
    DIM_PARKING_ON_TOP,
    DIM_PARKING_TIRED,
    DIM_GOING_RIGHT,
    DIM_GOING_LEFT,
};

enum dim_stats_state {
    DIM_STATS_WORSE,
    DIM_STATS_SAME,
    DIM_STATS_BETTER,
};

enum dim_step_result {
    DIM_STEPPED,
    DIM_TOO_TIRED,
    DIM_ON_EDGE,
};

// One moderated queue, owned by its driver and zeroed before use. The
// driver's work item (queued when a new profile is chosen) joins this
// structure with the workqueue code.
struct dim {
    u8 state;
    struct dim_stats prev_stats;
    struct dim_sample start_sample;
    struct dim_sample measuring_sample;
    void *priv;
    u8 profile_ix;
    u8 mode;
    u8 tune_state;
    u8 steps_right;
    u8 steps_left;
    u8 tired;
};

#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEFAULT_RX_CQ_PKTS_FROM_EQE 256
#define NET_DIM_DEFAULT_TX_CQ_PKTS_FROM_EQE 128
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1
#define RDMA_DIM_PARAMS_NUM_PROFILES 9

bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
bool dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats);

static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, struct dim_sample *s, ktime_t now)
{
    s->time = now;
    s->pkt_ctr = (u32)packets;
    s->byte_ctr = (u32)bytes;
    s->event_ctr = event_ctr;
}

struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode);
struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode);

// One judged window: move along the profile ladder. True when the profile
// index changed (the caller then applies it).
bool net_dim_decision(struct dim_stats *curr_stats, struct dim *dim);
bool rdma_dim_decision(struct dim_stats *curr_stats, struct dim *dim);
