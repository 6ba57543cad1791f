// The GIC model behind the test's register accessors.
#include "gic_model.h"

#include <cstdio>
#include <cstdlib>

#include <asm/io.h>

GicModel gic_model;
alignas(4096) u8 gic_dist_frame[0x1000];
alignas(4096) u8 gic_cpu_frame[0x2000];

std::string GicModel::take_log()
{
    std::string s;
    for (auto &e : log)
        s += (s.empty() ? "" : ", ") + e;
    log.clear();
    return s;
}

static void note(const char *what, u32 val)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "%s 0x%x", what, val);
    gic_model.log.push_back(buf);
}

void gic_model_note_barrier(const char *what) { gic_model.log.push_back(what); }

static u32 bits_of(const bool *set, unsigned int word)
{
    u32 v = 0;
    for (unsigned int i = 0; i < 32; i++)
        if (set[word * 32 + i])
            v |= 1u << i;
    return v;
}

static void set_bits(bool *set, unsigned int word, u32 val, bool to)
{
    for (unsigned int i = 0; i < 32; i++)
        if (val & (1u << i))
            set[word * 32 + i] = to;
}

static u32 bytes_of(const u8 *b, unsigned int off)
{
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (u32)b[off + 3] << 24;
}

static u32 dist_read(unsigned int off)
{
    GicModel &m = gic_model;
    if (off == 0x000)
        return m.dist_ctlr;
    if (off == 0x004)
        return m.typer;
    if (off >= 0x100 && off < 0x180)
        return bits_of(m.enabled, (off - 0x100) / 4);
    if (off >= 0x180 && off < 0x200)
        return bits_of(m.enabled, (off - 0x180) / 4);
    if (off >= 0x200 && off < 0x280)
        return bits_of(m.pending, (off - 0x200) / 4);
    if (off >= 0x280 && off < 0x300)
        return bits_of(m.pending, (off - 0x280) / 4);
    if (off >= 0x300 && off < 0x380)
        return bits_of(m.active, (off - 0x300) / 4);
    if (off >= 0x380 && off < 0x400)
        return bits_of(m.active, (off - 0x380) / 4);
    if (off >= 0x400 && off < 0x800)
        return bytes_of(m.prio, off - 0x400);
    if (off >= 0x800 && off < 0x820)
        return 0x01010101; // the reading CPU's own interface bit
    if (off >= 0x820 && off < 0xc00)
        return bytes_of(m.target, off - 0x800);
    if (off >= 0xc00 && off < 0xd00)
        return m.config[(off - 0xc00) / 4];
    fprintf(stderr, "gic model: read of distributor offset 0x%x\n", off);
    abort();
}

static void dist_write(unsigned int off, u32 val, int width)
{
    GicModel &m = gic_model;
    if (width == 1) {
        if (off >= 0x820 && off < 0xc00)
            m.target[off - 0x800] = val;
        else if (!(off >= 0x800 && off < 0x820)) {
            fprintf(stderr, "gic model: byte write to distributor offset 0x%x\n", off);
            abort();
        }
        return;
    }
    if (off == 0x000)
        m.dist_ctlr = val;
    else if (off >= 0x100 && off < 0x180)
        set_bits(m.enabled, (off - 0x100) / 4, val, true);
    else if (off >= 0x180 && off < 0x200)
        set_bits(m.enabled, (off - 0x180) / 4, val, false);
    else if (off >= 0x200 && off < 0x280)
        set_bits(m.pending, (off - 0x200) / 4, val, true);
    else if (off >= 0x280 && off < 0x300)
        set_bits(m.pending, (off - 0x280) / 4, val, false);
    else if (off >= 0x300 && off < 0x380)
        set_bits(m.active, (off - 0x300) / 4, val, true);
    else if (off >= 0x380 && off < 0x400)
        set_bits(m.active, (off - 0x380) / 4, val, false);
    else if (off >= 0x400 && off < 0x800)
        for (int i = 0; i < 4; i++)
            m.prio[off - 0x400 + i] = val >> (8 * i);
    else if (off >= 0x800 && off < 0x820)
        ; // read-only
    else if (off >= 0x820 && off < 0xc00)
        for (int i = 0; i < 4; i++)
            m.target[off - 0x800 + i] = val >> (8 * i);
    else if (off >= 0xc00 && off < 0xd00) {
        if (!(m.fixed_ppi_config && off == 0xc04))
            m.config[(off - 0xc00) / 4] = val;
    } else if (off == 0xf00) {
        note("SGIR", val);
        m.pending[val & 0xf] = true;
        m.sgi_source[val & 0xf] = 0;
    } else {
        fprintf(stderr, "gic model: write to distributor offset 0x%x\n", off);
        abort();
    }
}

static u32 cpu_read(unsigned int off)
{
    GicModel &m = gic_model;
    switch (off) {
    case 0x00:
        return m.cpu_ctlr;
    case 0x04:
        return m.pmr;
    case 0x0c:
        m.iar_reads++;
        for (unsigned int id = 0; id < 32u * ((m.typer & 0x1f) + 1) && id < 1020; id++) {
            if (m.pending[id] && m.enabled[id] && !m.active[id]) {
                m.pending[id] = false;
                m.active[id] = true;
                return id < 16 ? id | (u32)m.sgi_source[id] << 10 : id;
            }
        }
        return 1023;
    case 0xfc:
        return 0x0202043b;
    }
    fprintf(stderr, "gic model: read of CPU interface offset 0x%x\n", off);
    abort();
}

static void cpu_write(unsigned int off, u32 val)
{
    GicModel &m = gic_model;
    switch (off) {
    case 0x00:
        m.cpu_ctlr = val;
        return;
    case 0x04:
        m.pmr = val;
        return;
    case 0x10:
        note("EOIR", val);
        // Without split mode the end of interrupt also deactivates.
        if (!(m.cpu_ctlr & (1 << 9)))
            m.active[val & 0x3ff] = false;
        return;
    case 0xd0: case 0xd4: case 0xd8: case 0xdc:
        m.apr_writes++;
        return;
    case 0x1000:
        note("DIR", val);
        m.active[val & 0x3ff] = false;
        return;
    }
    fprintf(stderr, "gic model: write to CPU interface offset 0x%x\n", off);
    abort();
}

u32 gic_model_read(const volatile void *addr)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto d = reinterpret_cast<uintptr_t>(gic_dist_frame);
    auto c = reinterpret_cast<uintptr_t>(gic_cpu_frame);
    if (a >= d && a < d + sizeof(gic_dist_frame))
        return dist_read(a - d);
    if (a >= c && a < c + sizeof(gic_cpu_frame))
        return cpu_read(a - c);
    fprintf(stderr, "gic model: read outside the frames\n");
    abort();
}

void gic_model_write(u32 val, volatile void *addr, int width)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto d = reinterpret_cast<uintptr_t>(gic_dist_frame);
    auto c = reinterpret_cast<uintptr_t>(gic_cpu_frame);
    if (a >= d && a < d + sizeof(gic_dist_frame))
        return dist_write(a - d, val, width);
    if (a >= c && a < c + sizeof(gic_cpu_frame))
        return cpu_write(a - c, val);
    fprintf(stderr, "gic model: write outside the frames\n");
    abort();
}

void *ioremap(phys_addr_t addr, size_t size) { return nullptr; }
void iounmap(volatile void *addr) {}
