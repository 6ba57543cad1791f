#pragma once
// The four roles a process identifier plays for a task.
enum pid_type {
    PIDTYPE_PID,  // the task itself
    PIDTYPE_TGID, // its thread group
    PIDTYPE_PGID, // its process group
    PIDTYPE_SID,  // its session
    PIDTYPE_MAX,
};
