// Steps shared by the network and RDMA moderation deciders.
#include <norix/dim.h>
#include <norix/math64.h>

bool dim_on_top(struct dim *dim)
{
    switch (dim->tune_state) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        return true;
    case DIM_GOING_RIGHT:
        // Just turned back from a worse profile to the best one.
        return dim->steps_left > 1 && dim->steps_right == 1;
    default:  // DIM_GOING_LEFT
        return dim->steps_right > 1 && dim->steps_left == 1;
    }
}

void dim_turn(struct dim *dim)
{
    switch (dim->tune_state) {
    case DIM_GOING_RIGHT:
        dim->tune_state = DIM_GOING_LEFT;
        dim->steps_left = 0;
        break;
    case DIM_GOING_LEFT:
        dim->tune_state = DIM_GOING_RIGHT;
        dim->steps_right = 0;
        break;
    default:
        break;
    }
}

void dim_park_on_top(struct dim *dim)
{
    dim->steps_right = 0;
    dim->steps_left = 0;
    dim->tired = 0;
    dim->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(struct dim *dim)
{
    dim->steps_right = 0;
    dim->steps_left = 0;
    dim->tune_state = DIM_PARKING_TIRED;
}

// count * 1000 / span rounded up, in 64 bits: a window's byte count times
// 1000 does not fit 32.
static int per_msec(u32 count, u32 span_us)
{
    return (int)div_u64((u64)count * 1000 + span_us - 1, span_us);
}

bool dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats)
{
    u32 delta_us = (u32)div_s64(end->time - start->time, 1000);
    u32 npkts = end->pkt_ctr - start->pkt_ctr;
    u32 nbytes = end->byte_ctr - start->byte_ctr;
    u32 ncomps = end->comp_ctr - start->comp_ctr;

    if (!delta_us)
        return false;

    curr_stats->ppms = per_msec(npkts, delta_us);
    curr_stats->bpms = per_msec(nbytes, delta_us);
    curr_stats->epms = per_msec(DIM_NEVENTS, delta_us);
    curr_stats->cpms = per_msec(ncomps, delta_us);
    if (curr_stats->epms != 0)
        curr_stats->cpe_ratio = (int)div_u64((u64)curr_stats->cpms * 100, curr_stats->epms);
    else
        curr_stats->cpe_ratio = 0;
    return true;
}
