#pragma once
// Asynchronous initialisation: waiting for every queued async function.
void async_synchronize_full(void);

#include <norix/types.h>
typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);
// Schedules func(data, cookie) as an ordered asynchronous call.
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
