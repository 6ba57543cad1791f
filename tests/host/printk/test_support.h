#pragma once
// Controls the printk tests have over the log's clock, the writer's
// identity and the command-line handlers.
#include "internal.h"

#include <string>
#include <vector>

extern u64 test_clock_ns;
extern thread_local int test_task_pid;

// Run the handler registered for a command-line option ("console=").
int test_run_setup(const char *option, const char *value);

// Every readable record from seq on.
struct test_record {
    u64 seq;
    int level;
    int flags;
    u32 caller_id;
    std::string text;
};
std::vector<test_record> test_records_from(u64 seq);
