// The RDMA completion-queue decider: nine profiles, judged by completions
// per millisecond and completions per event, with no tiredness limit.
#include <norix/dim.h>
#include <norix/compiler.h>
#include "dim_internal.h"

namespace {

int rdma_dim_stats_compare(const struct dim_stats *curr, const struct dim_stats *prev)
{
    if (!prev->cpms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->cpms, prev->cpms))
        return curr->cpms > prev->cpms ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    if (dim_significant_diff(curr->cpe_ratio, prev->cpe_ratio))
        return curr->cpe_ratio > prev->cpe_ratio ? DIM_STATS_BETTER : DIM_STATS_WORSE;
    return DIM_STATS_SAME;
}

// Move one profile in the current direction; true at the edge.
bool rdma_dim_step(struct dim *dim)
{
    if (dim->tune_state == DIM_GOING_RIGHT) {
        if (dim->profile_ix == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
            return true;
        dim->profile_ix++;
        dim->steps_right++;
    }
    if (dim->tune_state == DIM_GOING_LEFT) {
        if (dim->profile_ix == 0)
            return true;
        dim->profile_ix--;
        dim->steps_left++;
    }
    return false;
}

} // namespace

bool rdma_dim_decision(struct dim_stats *curr_stats, struct dim *dim)
{
    int prev_ix = dim->profile_ix;
    u8 state = dim->tune_state;

    if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr_stats, &dim->prev_stats)) {
        case DIM_STATS_SAME:
            // Few completions per event: back to the lowest moderation.
            if (curr_stats->cpe_ratio <= 50 * prev_ix)
                dim->profile_ix = 0;
            break;
        case DIM_STATS_WORSE:
            dim_turn(dim);
            fallthrough;
        case DIM_STATS_BETTER:
            if (rdma_dim_step(dim))
                dim_turn(dim);
            break;
        }
    }

    dim->prev_stats = *curr_stats;
    return dim->profile_ix != prev_ix;
}
