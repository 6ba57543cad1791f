#pragma once
// Bottom-half (softirq) disabling. A disabled section adds
// SOFTIRQ_DISABLE_OFFSET to the preemption count; leaving the outermost one
// runs the softirqs raised meanwhile.
#include <norix/preempt.h>

#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

static inline void local_bh_disable(void)
{
    __local_bh_disable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}
static inline void local_bh_enable(void)
{
    __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}
static inline void local_bh_enable_ip(unsigned long ip)
{
    __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}
// Drops the count without running pending softirqs.
void _local_bh_enable(void);
