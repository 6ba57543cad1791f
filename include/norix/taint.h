#pragma once
// Taint flags: events that make later bug reports less trustworthy, shown
// in every report header.
#include <norix/compiler.h>

// Taint flags: the bit numbers of tainted_mask.
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

struct taint_flag {
    char c_true;   // shown when the flag is set
    char c_false;  // shown when it is clear
    bool module;   // also a module's own taint
};
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];

void add_taint(unsigned flag, int lockdep_ok);
bool test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);
