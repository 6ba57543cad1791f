#pragma once
#define PER_CPU_SECTION ".data..percpu"
