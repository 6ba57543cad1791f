#pragma once
// A model of a GIC version 2 distributor and one CPU interface, enough to
// check what the driver programs: enable, pending and active bits, priority,
// target and configuration registers, SGI generation, acknowledge, end of
// interrupt and deactivation.
#include <norix/types.h>

#include <string>
#include <vector>

struct GicModel {
    static constexpr unsigned int MAX_IDS = 1024;
    u32 typer = 3;               // 128 interrupt IDs
    u32 dist_ctlr = 0, cpu_ctlr = 0, pmr = 0;
    bool enabled[MAX_IDS] = {}, pending[MAX_IDS] = {}, active[MAX_IDS] = {};
    u8 prio[MAX_IDS] = {}, target[MAX_IDS] = {};
    u32 config[MAX_IDS / 16] = {};
    u8 sgi_source[16] = {};      // source CPU of a pending SGI
    bool fixed_ppi_config = false;
    u32 apr_writes = 0;
    // CPU-interface writes and SGI generation, in order: "EOIR 0x25",
    // "DIR 0x25", "SGIR 0x200000f", and barriers ("dsb ishst").
    std::vector<std::string> log;
    unsigned int iar_reads = 0;

    void reset() { *this = GicModel(); }
    std::string take_log();
};

extern GicModel gic_model;
// The two register frames the driver maps.
extern u8 gic_dist_frame[0x1000];
extern u8 gic_cpu_frame[0x2000];
