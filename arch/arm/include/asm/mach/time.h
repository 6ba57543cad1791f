#pragma once
// Boot-time timer set-up and the persistent clock.
struct timespec64;

typedef void (*clock_access_fn)(struct timespec64 *);

// The machine's timer hook, or the device-tree clocks and timers.
void time_init(void);
// Installs the persistent-clock reader, once: 0, or -EINVAL after one was.
int register_persistent_clock(clock_access_fn read_persistent);
