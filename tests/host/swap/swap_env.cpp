// What the swap sources need of parts a memory host test does not link:
// files are opened by the test itself, /proc and the hotplug states are
// not kept, and swap_map pages come from the test's own page frames so
// that continuation pages can hang off them.
#include <norix/swapfile.h>
#include <norix/shmem_fs.h>
#include <norix/vmalloc.h>
#include <norix/cpuhotplug.h>
#include <norix/proc_fs.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/completion.h>
#include <norix/cpu.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/err.h>
#include "swap_env.h"
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// swap_map pages: one struct page per page of a vzalloc'd range.
static std::map<unsigned long, struct page> vmalloc_pages;

void host_count_live(long delta);

// Page-aligned, in the host layer's block layout so that its vfree takes
// it back.
void *vzalloc(unsigned long size)
{
    size_t bytes = (size + PAGE_SIZE - 1) & PAGE_MASK;
    char *base = (char *)aligned_alloc(PAGE_SIZE, bytes + PAGE_SIZE);
    if (!base)
        return nullptr;
    char *p = base + PAGE_SIZE;
    memset(p, 0, bytes);
    ((size_t *)p)[-2] = size;
    ((size_t *)p)[-1] = PAGE_SIZE;
    host_count_live(1);
    for (size_t off = 0; off < bytes; off += PAGE_SIZE)
        vmalloc_pages[(unsigned long)p + off] = {};
    return p;
}

struct page *vmalloc_to_page(const void *addr) { return &vmalloc_pages[(unsigned long)addr & PAGE_MASK]; }

struct folio *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
    return (struct folio *)__alloc_pages(gfp, order, preferred_nid, nodemask);
}

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key) {}
// The test memory completes nothing asynchronously.
void wait_for_completion(struct completion *x) {}
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
void inode_dio_wait(struct inode *inode) {}

int bmap(struct inode *inode, sector_t *block)
{
    if (!inode->i_mapping->a_ops->bmap)
        return -EINVAL;
    *block = inode->i_mapping->a_ops->bmap(inode->i_mapping, *block);
    return 0;
}

// Path names name files the test registered.
static std::map<std::string, struct file *> named_files;
void swap_test_register_file(const char *path, struct file *file) { named_files[path] = file; }

struct filename *getname(const char *filename)
{
    auto *name = (struct filename *)calloc(1, sizeof(struct filename) + strlen(filename) + 1);
    strcpy((char *)name->iname, filename);
    name->name = name->iname;
    return name;
}
void putname(struct filename *name) { free(name); }
struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    auto it = named_files.find(name->name);
    return it == named_files.end() ? (struct file *)ERR_PTR(-ENOENT) : it->second;
}
int filp_close(struct file *filp, fl_owner_t id) { return 0; }

// Tests without tmpfs's page cache have no tmpfs pages to write out or
// bring back; the swap test links the real ones.
__attribute__((weak)) int shmem_writepage(struct page *page, struct writeback_control *wbc) { return 0; }
const struct address_space_operations shmem_aops = [] {
    struct address_space_operations ops = {};
    ops.writepage = shmem_writepage;
    return ops;
}();
__attribute__((weak)) int shmem_unuse(unsigned int type) { return 0; }

// Dynamic hotplug states start on the one CPU the test runs on.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    if (invoke && startup)
        return startup(0);
    return 0;
}

// The inode side of tmpfs's page cache (the swap test links it): times and
// limits are not looked at, and no inode is ever evicted.
__attribute__((weak)) struct timespec64 inode_set_ctime_current(struct inode *inode) { return {}; }
__attribute__((weak)) int inode_newsize_ok(const struct inode *inode, loff_t offset) { return 0; }
__attribute__((weak)) int file_modified(struct file *file) { return 0; }
__attribute__((weak)) void shmem_free_inode(struct super_block *sb, size_t freed_ispace) {}
__attribute__((weak)) void clear_inode(struct inode *inode) {}
