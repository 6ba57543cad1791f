// Fakes of the subsystems the early scan and the early console call.
#include "fakes.h"
#include <norix/console.h>
#include <norix/serial_core.h>
#include <norix/memblock.h>
#include <norix/crc32.h>
#include <norix/initrd.h>
#include "../../../drivers/of/of_private.h"
#include <norix/random.h>
#include <norix/of_fdt.h>
#include <norix/of.h>
#include <norix/of_reserved_mem.h>
#include <asm/fixmap.h>
#include <libfdt.h>
#include <host/layer.h>
#include <fstream>
#include <iterator>

Fakes fakes;
struct earlycon_device *fake_earlycon_dev;
unsigned char fake_uart_page[4096];

char boot_command_line[COMMAND_LINE_SIZE];
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    fakes.added.push_back({base, size});
    return 0;
}

struct memblock memblock;

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    fakes.reserved.push_back({base, size});
    return 0;
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    fakes.freed.push_back({base, size});
    return 0;
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    fakes.nomap.push_back({base, size});
    return 0;
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
    fakes.cleared_nomap.push_back({base, size});
    return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    fakes.allocs.push_back({size, align, start, end, memblock.bottom_up});
    size_t n = fakes.allocs.size() - 1;
    return n < fakes.alloc_answers.size() ? fakes.alloc_answers[n] : 0;
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
    if (fakes.fail_alloc)
        return nullptr;
    void *p = aligned_alloc(align < 8 ? 8 : align, (size + 63) & ~(size_t)63);
    memset(p, 0xa5, size);
    fakes.blocks.push_back(p);
    return p;
}

static bool overlaps_in_use(phys_addr_t base, phys_addr_t size)
{
    for (auto &r : fakes.in_use)
        if (base < r.base + r.size && r.base < (u64)base + size)
            return true;
    return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) { return overlaps_in_use(base, size); }

bool memblock_overlaps_region(struct memblock_type *, phys_addr_t base, phys_addr_t size)
{
    return overlaps_in_use(base, size);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    fakes.hotplug.push_back({base, size});
    return fakes.fail_hotplug;
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size) { fakes.capped.push_back({base, size}); }

// Bitwise reference: non-reflected, polynomial 0x04c11db7.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
    while (len--) {
        crc ^= (u32)*p++ << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
    }
    return crc;
}

void add_bootloader_randomness(const void *buf, size_t len)
{
    fakes.seeds.emplace_back(static_cast<const char *>(buf), len);
}

int console_set_on_cmdline;
std::vector<std::string> preferred_consoles;

int add_preferred_console(const char *name, short idx, char *options)
{
    preferred_consoles.push_back(std::string(name) + std::to_string(idx) + "," + (options ? options : "-"));
    return 0;
}

bool console_is_registered(const struct console *con)
{
    return std::find(fakes.consoles.begin(), fakes.consoles.end(), con) != fakes.consoles.end();
}

bool console_is_registered_locked(const struct console *con) { return console_is_registered(con); }

void register_console(struct console *con)
{
    con->flags |= CON_ENABLED;
    fake_earlycon_dev = static_cast<struct earlycon_device *>(con->data);
    fakes.consoles.push_back(con);
}


unsigned long set_fixmap_io(enum fixed_addresses idx, phys_addr_t phys)
{
    fakes.fixmaps.push_back(phys);
    return (unsigned long)fake_uart_page + (phys & 4095);
}

unsigned long fix_to_virt(enum fixed_addresses) { return (unsigned long)fake_uart_page; }

u32 test_mmio_read(const volatile void *addr, int size)
{
    if ((const unsigned char *)addr == fake_uart_page + 0x18)
        return fakes.fr_value;
    return 0;
}

void test_mmio_write(volatile void *addr, u32 val, int size)
{
    if ((unsigned char *)addr == fake_uart_page) {
        fakes.uart_out += (char)val;
        fakes.dr_widths.push_back(size);
    }
}

void fakes_reset()
{
    for (auto *c : fakes.consoles)
        c->flags &= ~CON_ENABLED;
    // The phandle cache must not keep nodes of a tree about to be freed.
    struct device_node *np;
    if (of_root) {
        for_each_of_allnodes(np)
            __of_phandle_cache_inv_entry(np->phandle);
    }
    for (void *b : fakes.blocks)
        free(b);
    fakes = Fakes();
    of_root = of_chosen = of_aliases = of_stdout = nullptr;
    of_stdout_options = nullptr;
    INIT_LIST_HEAD(&aliases_lookup);
    memblock = {};
    reserved_mem_count = 0;
    // The early console is one-shot in the kernel; tests start it afresh.
    if (fake_earlycon_dev) {
        struct console *con = fake_earlycon_dev->con;
        memset(fake_earlycon_dev, 0, sizeof(*fake_earlycon_dev));
        fake_earlycon_dev->con = con;
        memset(con, 0, sizeof(*con));
    }
    memset(boot_command_line, 0, sizeof(boot_command_line));
    phys_initrd_start = 0;
    phys_initrd_size = 0;
    initrd_start = initrd_end = 0;
    initrd_below_start_ok = 0;
}

std::vector<char> own_blob(const void *fdt)
{
    std::vector<char> buf(fdt_totalsize(fdt) + 4096);
    EXPECT_EQ(0, fdt_open_into(fdt, buf.data(), (int)buf.size()));
    return buf;
}

std::vector<char> load_dtb(const std::string &name)
{
    std::ifstream f(std::string(NORIX_DTB_DIR) + "/" + name, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(raw.empty()) << name;
    if (raw.empty())
        return raw;
    return own_blob(raw.data());
}

std::string plain_log()
{
    std::string in = host_take_log(), out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\001' && i + 1 < in.size())
            i++;
        else
            out += in[i];
    }
    return out;
}

// The resource tree is the device-model tests': claims always succeed.
#include <norix/ioport.h>
struct resource iomem_resource = { .start = 0, .end = (resource_size_t)-1, .name = "PCI mem", .flags = IORES_TYPE_MEM };
static struct resource fake_region;
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags)
{
    return &fake_region;
}
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n) {}

// The device-tree services behind the firmware-node operations: weak, so
// that the tests linking the real ones use those.
#include <norix/of_irq.h>
#include <norix/of_address.h>
#include <norix/of_device.h>
__attribute__((weak)) int of_irq_get(struct device_node *dev, int index) { return -EINVAL; }
__attribute__((weak)) void *of_iomap(struct device_node *node, int index) { return nullptr; }
__attribute__((weak)) bool of_dma_is_coherent(struct device_node *np) { return false; }
__attribute__((weak)) const void *of_device_get_match_data(const struct device *dev) { return nullptr; }
#include <norix/device.h>
__attribute__((weak)) struct device *get_device(struct device *dev) { return dev; }
