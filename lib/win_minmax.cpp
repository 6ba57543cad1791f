// Windowed min/max with three samples. A new best replaces all three; a
// value that only beats the second or third replaces those. When the best
// ages out of the window the others move up; the second and third are also
// refreshed a quarter and half a window after the best, so that a
// replacement is ready when it expires.
#include <norix/win_minmax.h>
#include <norix/compiler.h>

static u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
{
    u32 dt = val->t - m->s[0].t;

    if (unlikely(dt > win)) {
        // Passed the window of the best: shift, and once more if the new
        // best is also too old.
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        if (unlikely(val->t - m->s[0].t > win)) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (unlikely(m->s[1].t == m->s[0].t) && dt > win / 4) {
        m->s[2] = m->s[1] = *val;
    } else if (unlikely(m->s[2].t == m->s[1].t) && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas)
{
    struct minmax_sample val = { .t = t, .v = meas };

    if (unlikely(val.v >= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
        return minmax_reset(m, t, meas);

    if (unlikely(val.v >= m->s[1].v))
        m->s[2] = m->s[1] = val;
    else if (unlikely(val.v >= m->s[2].v))
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}

u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas)
{
    struct minmax_sample val = { .t = t, .v = meas };

    if (unlikely(val.v <= m->s[0].v) || unlikely(val.t - m->s[2].t > win))
        return minmax_reset(m, t, meas);

    if (unlikely(val.v <= m->s[1].v))
        m->s[2] = m->s[1] = val;
    else if (unlikely(val.v <= m->s[2].v))
        m->s[2] = val;

    return minmax_subwin_update(m, win, &val);
}
