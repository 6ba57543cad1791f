#pragma once
// What the fakes of the neighbouring subsystems recorded.
#include <string>
#include <vector>
#include <norix/types.h>

struct console;

struct Range {
    u64 base, size;
    bool operator==(const Range &o) const { return base == o.base && size == o.size; }
};

struct Fakes {
    std::vector<Range> added, hotplug, capped;
    std::vector<std::string> seeds;
    std::vector<struct console *> consoles;
    std::vector<phys_addr_t> fixmaps;
    std::string uart_out;     // bytes written to the data register
    std::vector<int> dr_widths; // access size of each data-register write
    u32 fr_value = 0;         // what the flag register reads
    int fail_hotplug = 0;
    // Reservations and no-map marks, and their undoing.
    std::vector<Range> reserved, nomap, cleared_nomap, freed;
    // Boot allocations asked for, and what each answers (0: nothing fits).
    struct Alloc {
        u64 size, align, start, end;
        bool bottom_up;
    };
    std::vector<Alloc> allocs;
    std::vector<phys_addr_t> alloc_answers;
    // Ranges the allocator already counts as memory in use.
    std::vector<Range> in_use;
    // Boot allocations of virtual memory (freed at reset); fail when set.
    std::vector<void *> blocks;
    bool fail_alloc = false;
};
extern Fakes fakes;
// The early console device, once any set-up has seen it (kept across resets).
extern struct earlycon_device *fake_earlycon_dev;
// Forget all recorded calls and reset the early-console state.
void fakes_reset();

// A blob the test owns, copied with room to grow (the scan may edit it).
std::vector<char> load_dtb(const std::string &name);
std::vector<char> own_blob(const void *fdt);

// The fake register page the early console's fixmap slot points at.
extern unsigned char fake_uart_page[4096];

// The log since the last call, with the level and continuation markers
// removed, as a console would show it.
std::string plain_log();

// What add_preferred_console was told, as "name<index>,options".
extern std::vector<std::string> preferred_consoles;
