// Dynamic queue limits. At every completion the limit grows when the
// hardware ran dry (starvation) and shrinks, after a hold period, by the
// smallest slack seen while the queue stayed busy.
#include <norix/dynamic_queue_limits.h>
#include <norix/kernel.h>
#include <norix/jiffies.h>

// The tick counter kept by the timekeeping code.

namespace {

// a - b when that is positive as a signed 32-bit number, else 0.
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
    return (int)(a - b) > 0 ? a - b : 0;
}

inline bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }

} // namespace

void dql_completed(struct dql *dql, unsigned int count)
{
    unsigned int inprogress, prev_inprogress, limit;
    unsigned int ovlimit, completed, num_queued;
    bool all_prev_completed;

    num_queued = READ_ONCE(dql->num_queued);

    // Completing more than is in flight is a caller bug that would corrupt
    // every counter below.
    BUG_ON(count > num_queued - dql->num_completed);

    completed = dql->num_completed + count;
    limit = dql->limit;
    ovlimit = posdiff(num_queued - dql->num_completed, limit);
    inprogress = num_queued - completed;
    prev_inprogress = dql->prev_num_queued - dql->num_completed;
    all_prev_completed = after_eq(completed, dql->prev_num_queued);

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: the queue ran empty while over the limit, or everything
        // queued up to the previous completion has completed although the
        // queue was over the limit then. Grow by what completed since.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy for the whole interval: the slack is what could have been
        // left unqueued without starving.
        unsigned int slack, slack_last_objs;

        slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
        slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;

        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = jiffies;
            dql->lowest_slack = UINT_MAX;
        }
    }

    limit = clamp(limit, dql->min_limit, dql->max_limit);
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }

    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
    dql->limit = 0;
    // Keep adj_limit = limit + num_completed, so that the producer sees a
    // fresh queue rather than the space left before the reset.
    dql->adj_limit = 0;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->lowest_slack = UINT_MAX;
    dql->slack_start_time = jiffies;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
}
