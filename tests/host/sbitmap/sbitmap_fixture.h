#pragma once
#include <norix/sbitmap.h>
#include <norix/cpumask.h>
#include <norix/random.h>
#include <norix/mmzone.h>
#include <host/layer.h>
#include <gtest/gtest.h>

// Both CPUs possible, the random pool seeded, CPU 0 on the test thread.
struct SbitmapEnv : ::testing::Test {
    void SetUp() override
    {
        static const unsigned char seed[] = "sbitmap host tests";
        static bool seeded;
        if (!seeded) {
            add_bootloader_randomness(seed, sizeof(seed));
            seeded = true;
        }
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
            set_cpu_possible(cpu, true);
        host_set_cpu(0);
        live = host_live_allocs();
    }
    void TearDown() override
    {
        host_set_cpu(0);
        EXPECT_EQ(host_live_allocs(), live);
    }
    long live = 0;
};
