#pragma once
// CPU power-management events: a CPU, or the whole cluster, is about to
// lose or has regained the state of its private hardware.
enum cpu_pm_event {
    CPU_PM_ENTER,
    CPU_PM_ENTER_FAILED,
    CPU_PM_EXIT,
    CPU_CLUSTER_PM_ENTER,
    CPU_CLUSTER_PM_ENTER_FAILED,
    CPU_CLUSTER_PM_EXIT,
};
