#pragma once
// The tick layers' surroundings for their host tests: a settable clock,
// the timer wheel's next event, and clock-event devices that record what
// they are programmed for.
#include <norix/clockchips.h>
#include <norix/cpumask.h>

#include <vector>

extern ktime_t now_ns;
extern bool hres_clock;
extern int wall_updates, process_ticks;
extern u64 next_timer_at;
// The CPU masks the architecture's broadcast IPI was sent to.
extern std::vector<unsigned long> broadcast_ipis;

struct FakeDev {
    struct clock_event_device ced;
    std::vector<unsigned long> programmed;
};

void make_fake(FakeDev *f, const char *name, int rating, unsigned features, const struct cpumask *mask);
