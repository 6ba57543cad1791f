// Placeholders for calls the device model makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/async.h>

// Asynchronous calls (the start-up core): without the worker the call
// runs before returning, as it does when no entry can be queued.
__weak async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    func(data, 0);
    return 0;
}

