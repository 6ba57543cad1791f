// TRIAL ONLY
#include <norix/types.h>
struct page;
unsigned long __per_cpu_offset[2];
unsigned int nr_cpu_ids = 2;
void *__kmap_local_page_prot(page *, unsigned long) { return nullptr; }
int pfn_valid(unsigned long) { return 1; }
void dump_stack() {}
bool slab_is_available() { return false; }
void *kmalloc(unsigned int, unsigned int) { return nullptr; }
void kfree(const void *) {}
void dump_page(page *, const char *) {}
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
void add_bootloader_randomness(const void *, unsigned int) {}
u32 crc32_be(u32 c, const unsigned char *, unsigned int) { return c; }
