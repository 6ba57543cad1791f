#pragma once
// Bottom-half (softirq) disabling. A disabled section adds
// SOFTIRQ_DISABLE_OFFSET to the preemption count; leaving the outermost one
// runs the softirqs raised meanwhile.

void local_bh_disable(void);
void local_bh_enable(void);
// Drops the count without running pending softirqs.
void _local_bh_enable(void);
