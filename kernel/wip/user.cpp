// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/mm.h>
#include <norix/rcupdate.h>
#include <norix/preempt.h>
#include <norix/errno.h>

