#pragma once
// An identifier-like name, so the host linker provides its start and stop.
#define PER_CPU_SECTION "norix_percpu"
