#pragma once
// Asynchronous function calls: slow, independent steps run on unbound
// workers, each with a cookie in one global order; callers wait for every
// call before a cookie, in one domain or in all registered ones.
#include <norix/types.h>
#include <norix/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct async_domain {
    struct list_head pending;
    unsigned registered : 1;
};

// A domain that a full synchronisation does not wait for.
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
    struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 0 }

struct device;
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
bool async_schedule_dev_nocall(async_func_t func, struct device *dev);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
bool current_is_async(void);
