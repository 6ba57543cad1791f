// The network decider: five profiles per direction and period mode,
// judged by bytes, then packets, then events per millisecond.
#include <norix/dim.h>
#include "dim_internal.h"

namespace {

constexpr struct dim_cq_moder rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    { {1, 256, 0, 0}, {8, 256, 0, 0}, {64, 256, 0, 0}, {128, 256, 0, 0}, {256, 256, 0, 0} },
    { {2, 256, 0, 0}, {8, 128, 0, 0}, {16, 64, 0, 0}, {32, 64, 0, 0}, {64, 64, 0, 0} },
};

constexpr struct dim_cq_moder tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    { {1, 128, 0, 0}, {8, 128, 0, 0}, {32, 128, 0, 0}, {64, 128, 0, 0}, {128, 128, 0, 0} },
    { {5, 128, 0, 0}, {8, 64, 0, 0}, {16, 32, 0, 0}, {32, 32, 0, 0}, {64, 32, 0, 0} },
};

int net_dim_step(struct dim *dim)
{
    if (dim->tired == NET_DIM_PARAMS_NUM_PROFILES * 2)
        return DIM_TOO_TIRED;

    switch (dim->tune_state) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        break;
    case DIM_GOING_RIGHT:
        if (dim->profile_ix == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        dim->profile_ix++;
        dim->steps_right++;
        break;
    case DIM_GOING_LEFT:
        if (dim->profile_ix == 0)
            return DIM_ON_EDGE;
        dim->profile_ix--;
        dim->steps_left++;
        break;
    }
    dim->tired++;
    return DIM_STEPPED;
}

void net_dim_exit_parking(struct dim *dim)
{
    dim->tune_state = dim->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(dim);
}

int net_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
    if (!prev->bpms)
        return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->bpms, prev->bpms))
        return curr->bpms > prev->bpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    if (!prev->ppms)
        return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->ppms, prev->ppms))
        return curr->ppms > prev->ppms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    // Fewer interrupts for the same work is better.
    if (!prev->epms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->epms, prev->epms))
        return curr->epms < prev->epms ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    return DIM_STATS_SAME;
}

} // namespace

struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
    struct dim_cq_moder moder = rx_profile[cq_period_mode][ix];
    moder.cq_period_mode = cq_period_mode;
    return moder;
}

struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
    u8 profile_ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
                                                                         : NET_DIM_DEF_PROFILE_EQE;
    return net_dim_get_rx_moderation(cq_period_mode, profile_ix);
}

struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
    struct dim_cq_moder moder = tx_profile[cq_period_mode][ix];
    moder.cq_period_mode = cq_period_mode;
    return moder;
}

struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
    u8 profile_ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
                                                                         : NET_DIM_DEF_PROFILE_EQE;
    return net_dim_get_tx_moderation(cq_period_mode, profile_ix);
}

bool net_dim_decision(struct dim_stats *curr_stats, struct dim *dim)
{
    int prev_state = dim->tune_state;
    int prev_ix = dim->profile_ix;

    switch (dim->tune_state) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_SAME)
            net_dim_exit_parking(dim);
        break;

    case DIM_PARKING_TIRED:
        dim->tired--;
        if (!dim->tired)
            net_dim_exit_parking(dim);
        break;

    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        if (net_dim_stats_compare(curr_stats, &dim->prev_stats) != DIM_STATS_BETTER)
            dim_turn(dim);
        if (dim_on_top(dim)) {
            dim_park_on_top(dim);
            break;
        }
        switch (net_dim_step(dim)) {
        case DIM_ON_EDGE:
            dim_park_on_top(dim);
            break;
        case DIM_TOO_TIRED:
            dim_park_tired(dim);
            break;
        }
        break;
    }

    // While parked on top, keep judging against the window that parked it.
    if (prev_state != DIM_PARKING_ON_TOP || dim->tune_state != DIM_PARKING_ON_TOP)
        dim->prev_stats = *curr_stats;

    return dim->profile_ix != prev_ix;
}
