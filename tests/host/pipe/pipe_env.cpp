#include "pipe_env.h"
#include <norix/mm.h>
#include <norix/gfp.h>
#include <norix/fcntl.h>
#include <norix/signal.h>
#include <norix/percpu-rwsem.h>
#include <norix/rcu_sync.h>
#include <norix/vmstat.h>
#include <host/layer.h>
#include <asm/fixmap.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// ---- A page allocator over a host buffer ----
namespace {
constexpr phys_addr_t kRamBase = 0x40000000;
constexpr unsigned long kPages = 2048;
std::vector<unsigned char> ram((kPages + 1) * PAGE_SIZE);
std::vector<struct page> map(kPages);
std::vector<bool> used(kPages);
std::mutex page_lock;
long nr_used;

struct page_init {
    page_init()
    {
        unsigned long buf = ((unsigned long)ram.data() + PAGE_SIZE - 1) & PAGE_MASK;
        host_phys_virt_offset = buf - kRamBase;
        host_phys_pfn_offset = kRamBase >> PAGE_SHIFT;
    }
} page_init_once;
} // namespace

struct page *mem_map = map.data();
int movable_zone;
atomic_long_t _totalram_pages;
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot) { abort(); }

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int nid, nodemask_t *nm)
{
    std::lock_guard<std::mutex> g(page_lock);
    for (unsigned long i = 0; i < kPages; i++) {
        if (used[i])
            continue;
        used[i] = true;
        nr_used++;
        memset(&map[i], 0, sizeof(struct page));
        atomic_set(&map[i]._mapcount, -1);
        set_page_count(&map[i], 1);
        return &map[i];
    }
    return nullptr;
}

void __free_pages(struct page *page, unsigned int order)
{
    std::lock_guard<std::mutex> g(page_lock);
    unsigned long i = page - map.data();
    if (!used[i])
        abort();
    used[i] = false;
    nr_used--;
}

void __folio_put(struct folio *folio) { __free_pages(&folio->page, 0); }
void *page_address(const struct page *page) { return lowmem_page_address(page); }
long pages_in_use()
{
    std::lock_guard<std::mutex> g(page_lock);
    return nr_used;
}
void __folio_lock(struct folio *folio) { __SetPageLocked(&folio->page); }

// ---- What the ring calls outside itself ----
int last_signal;
int signals_sent;
bool test_capable = true;
bool capable(int cap) { return test_capable; }
int send_sig(int sig, struct task_struct *p, int priv)
{
    last_signal = sig;
    signals_sent++;
    return 0;
}
void kill_fasync(struct fasync_struct **fp, int sig, int band) {}
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) { return 0; }
int inode_needs_update_time(struct inode *inode) { return 0; }
int file_update_time(struct file *file) { return 0; }
void touch_atime(const struct path *path) {}
void rcu_sync_init(struct rcu_sync *rsp)
{
    *rsp = {};
    init_waitqueue_head(&rsp->gp_wait);
}
void rcu_sync_enter(struct rcu_sync *rsp) {}
void rcu_sync_exit(struct rcu_sync *rsp) {}
void rcu_sync_dtor(struct rcu_sync *rsp) {}

// The ring's files: only private_data, flags and mode matter.
const struct file_operations pipefifo_fops = {};

struct user_struct test_user = { .__count = REFCOUNT_INIT(1) };
void free_uid(struct user_struct *up) { refcount_dec(&up->__count); }

static struct cred test_cred;
void test_task_init()
{
    test_cred = init_cred;
    test_cred.user = &test_user;
    current->cred = &test_cred;
    current->real_cred = &test_cred;
}

pipe_env::pipe_env(unsigned int wr_flags)
{
    test_task_init();
    percpu_init_rwsem(&sb.s_writers.rw_sem[0]);
    inode.i_sb = &sb;
    pipe = alloc_pipe_info();
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode.i_pipe = pipe;
    for (struct file *f : { &rd, &wr }) {
        f->f_inode = &inode;
        f->private_data = pipe;
        f->f_op = &pipefifo_fops;
        spin_lock_init(&f->f_lock);
    }
    rd.f_mode = FMODE_READ;
    rd.f_flags = O_RDONLY | O_NONBLOCK;
    wr.f_mode = FMODE_WRITE;
    wr.f_flags = O_WRONLY | O_NONBLOCK | wr_flags;
}

pipe_env::~pipe_env()
{
    if (pipe)
        free_pipe_info(pipe);
    percpu_free_rwsem(&sb.s_writers.rw_sem[0]);
}

ssize_t pipe_env::write(const std::string &s)
{
    struct kiocb iocb;
    struct iov_iter from;
    struct kvec kv = { (void *)s.data(), s.size() };
    init_sync_kiocb(&iocb, &wr);
    iov_iter_kvec(&from, ITER_SOURCE, &kv, 1, s.size());
    return pipe_write(&iocb, &from);
}

ssize_t pipe_env::read(std::string *out, size_t n)
{
    struct kiocb iocb;
    struct iov_iter to;
    std::string buf(n, '\0');
    struct kvec kv = { buf.data(), n };
    init_sync_kiocb(&iocb, &rd);
    iov_iter_kvec(&to, ITER_DEST, &kv, 1, n);
    ssize_t r = pipe_read(&iocb, &to);
    if (r > 0)
        out->assign(buf.data(), r);
    else
        out->clear();
    return r;
}
// Kernel-memory iterators never fault.
size_t fault_in_readable(const void *uaddr, size_t size) { return 0; }
size_t fault_in_safe_writeable(const void *uaddr, size_t size) { return 0; }
