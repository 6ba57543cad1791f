// The services the block sources need beyond the host layer: timers and
// delayed work that never fire by themselves, no softirqs or other CPUs.
#include "mq_env.h"
#include "../../../../block/blk-mq-debugfs.h"
#include <norix/seq_file.h>
#include <norix/sbitmap.h>
#include "../../slab/fake_pages.h"
#include <norix/cpuhotplug.h>
#include <norix/random.h>
#include <norix/group_cpus.h>
#include <norix/kmod.h>
#include <norix/interrupt.h>
#include <norix/smp.h>
#include <norix/srcu.h>
#include <norix/timer.h>
#include <norix/jiffies.h>
#include <norix/workqueue.h>
#include <norix/highmem.h>
#include <norix/kref.h>
#include <norix/pagemap.h>
#include <norix/vmstat.h>
#include <norix/gup.h>
#include <norix/radix-tree.h>

// I/O contexts: released on the system workqueue; the capability hook
// allows every priority change.
struct workqueue_struct *system_power_efficient_wq = system_wq;
int cap_task_setioprio(struct task_struct *, int) { return 0; }

// A machine without high memory: nothing is bounced, no pool is made.
unsigned long max_pfn, max_low_pfn;
void inc_zone_page_state(struct page *, enum zone_stat_item) {}
void dec_zone_page_state(struct page *, enum zone_stat_item) {}

// Disks are made by hand here.
struct gendisk *__alloc_disk_node(struct request_queue *, int) { return nullptr; }

bool bdev_read_only(struct block_device *bdev) { return bdev->bd_read_only; }
unsigned int part_in_flight(struct block_device *) { return 0; }

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *,
                    struct lock_class_key *)
{
    memset(timer, 0, sizeof(*timer));
    timer->function = func;
}
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    timer->expires = expires;
    return 0;
}
int timer_delete_sync(struct timer_list *) { return 0; }
int timer_shutdown_sync(struct timer_list *) { return 0; }
int timer_reduce(struct timer_list *timer, unsigned long expires)
{
    if (!timer->expires || time_before(expires, timer->expires))
        timer->expires = expires;
    return 0;
}
void msleep(unsigned int) {}

bool mod_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *, unsigned long) { return true; }
bool cancel_delayed_work(struct delayed_work *) { return false; }
bool cancel_delayed_work_sync(struct delayed_work *) { return false; }
void delayed_work_timer_fn(struct timer_list *) {}
struct workqueue_struct *alloc_workqueue(const char *, unsigned int, int, ...)
{
    static struct workqueue_struct *wq = system_wq;
    return wq;
}
void destroy_workqueue(struct workqueue_struct *) {}

void open_softirq(int, void (*)(struct softirq_action *)) {}
void raise_softirq(unsigned int) {}
void __raise_softirq_irqoff(unsigned int) {}
int smp_call_function_single_async(int, call_single_data_t *) { return 0; }
int __cpuhp_state_add_instance(enum cpuhp_state, struct hlist_node *, bool) { return 0; }
int __cpuhp_state_remove_instance(enum cpuhp_state, struct hlist_node *, bool) { return 0; }
int __request_module(bool, const char *, ...) { return -ENOENT; }
struct cpumask *group_cpus_evenly(unsigned int numgrps) { return nullptr; }
int init_srcu_struct(struct srcu_struct *) { return 0; }
void cleanup_srcu_struct(struct srcu_struct *) {}
void synchronize_srcu(struct srcu_struct *) {}
bool force_irqthreads_key;
int srcu_read_lock(struct srcu_struct *) { return 0; }
void srcu_read_unlock(struct srcu_struct *, int) {}

// Memory: pages of the fake RAM are always mapped; folios are never
// written back here.
int movable_zone;
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
void *__kmap_local_page_prot(struct page *page, unsigned long) { return lowmem_page_address(page); }
// No debug file system on the host: the schedulers' files are not made.
void blk_mq_debugfs_register_sched(struct request_queue *) {}
void blk_mq_debugfs_unregister_sched(struct request_queue *) {}
void blk_mq_debugfs_register_sched_hctx(struct request_queue *, struct blk_mq_hw_ctx *) {}
void blk_mq_debugfs_unregister_sched_hctx(struct blk_mq_hw_ctx *) {}
int blk_mq_debugfs_rq_show(struct seq_file *, void *) { return 0; }
void sbitmap_queue_show(struct sbitmap_queue *, struct seq_file *) {}
struct list_head *seq_list_start(struct list_head *, loff_t) { return nullptr; }
struct list_head *seq_list_next(void *, struct list_head *, loff_t *) { return nullptr; }
void seq_printf(struct seq_file *, const char *, ...) {}
void kunmap_local_indexed(const void *) {}
void flush_dcache_page(struct page *) {}
void __folio_lock(struct folio *) {}
void folio_unlock(struct folio *) {}
bool folio_mark_dirty(struct folio *) { return true; }
void unpin_user_page(struct page *) {}
ktime_t ktime_get(void) { return 0; }

// The sysfs directories are not under test here.
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
    memset(kobj, 0, sizeof(*kobj));
    kobj->ktype = ktype;
    kref_init(&kobj->kref);
}
struct kobject *kobject_get(struct kobject *kobj)
{
    kref_get(&kobj->kref);
    return kobj;
}
void kobject_put(struct kobject *kobj)
{
    kref_put(&kobj->kref, [](struct kref *kref) {
        struct kobject *kobj = container_of(kref, struct kobject, kref);
        if (kobj->ktype && kobj->ktype->release)
            kobj->ktype->release(kobj);
    });
}
int kobject_add(struct kobject *, struct kobject *, const char *, ...) { return 0; }
void kobject_del(struct kobject *) {}
int kobject_uevent(struct kobject *, enum kobject_action) { return 0; }
int sysfs_create_file_ns(struct kobject *, const struct attribute *, const void *) { return 0; }

void MqEnv::SetUpTestSuite()
{
    static bool once;
    if (once)
        return;
    once = true;
    static const unsigned char seed[] = "blk-mq host tests";
    add_bootloader_randomness(seed, sizeof(seed));
    fake_pages_init();
    radix_tree_init();
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        set_cpu_possible(cpu, true);
        set_cpu_online(cpu, true);
    }
    host_set_cpu(0);
    blk_dev_init();
    ASSERT_EQ(init_bio(), 0);
    ASSERT_EQ(deadline_init(), 0);
}

void MqEnv::SetUp() { host_set_cpu(0); }

namespace {

blk_status_t env_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    auto *env = static_cast<MqEnv *>(hctx->queue->queuedata);
    struct request *rq = bd->rq;
    blk_mq_start_request(rq);
    env->issued.push_back({blk_rq_pos(rq), blk_rq_sectors(rq), blk_rq_nr_phys_segments(rq), req_op(rq),
                          rq->cmd_flags & ~REQ_OP_MASK, rq->tag});
    if ((int)req_op(rq) == env->fail_op)
        blk_mq_end_request(rq, env->fail_status);
    else if (env->hold)
        env->held.push_back(rq);
    else
        blk_mq_end_request(rq, BLK_STS_OK);
    return BLK_STS_OK;
}

const struct blk_mq_ops env_ops = {
    .queue_rq = env_queue_rq,
};

void env_bio_end(struct bio *bio)
{
    auto *env = static_cast<MqEnv *>(bio->bi_private);
    env->ended++;
    env->last_status = bio->bi_status;
    bio_put(bio);
}

} // namespace

void MqEnv::make_queue(unsigned int depth, unsigned int flags)
{
    set.ops = &env_ops;
    set.nr_hw_queues = 1;
    set.queue_depth = depth;
    set.numa_node = NUMA_NO_NODE;
    set.flags = flags;
    ASSERT_EQ(blk_mq_alloc_tag_set(&set), 0);
    q = blk_mq_init_queue(&set);
    ASSERT_FALSE(IS_ERR(q));
    q->queuedata = this;
    strcpy(disk.disk_name, "hostblk");
    disk.queue = q;
    disk.part0 = &bdev;
    bdev.bd_disk = &disk;
    bdev.bd_queue = q;
    bdev.bd_nr_sectors = 2048;
    bdev.bd_stats = static_cast<struct disk_stats *>(__alloc_percpu(sizeof(struct disk_stats), 8));
    q->disk = &disk;
    ASSERT_EQ(bioset_init(&disk.bio_split, 2, 0, 0), 0);
}

void MqEnv::attach_deadline()
{
    struct elevator_type *e = elevator_find_get(q, "mq-deadline");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(blk_mq_init_sched(q, e), 0);
}

struct bio *MqEnv::page_bio(blk_opf_t op, sector_t sector, unsigned int nr_pages)
{
    struct bio *bio = bio_alloc(&bdev, nr_pages, op, GFP_KERNEL);
    bio->bi_iter.bi_sector = sector;
    // Every other page of the fake RAM: no two vectors are contiguous.
    for (unsigned int i = 0; i < nr_pages; i++) {
        struct page *page = alloc_pages(GFP_KERNEL, 1);
        pages.push_back(page);
        EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
    }
    bio->bi_end_io = env_bio_end;
    bio->bi_private = this;
    return bio;
}

void MqEnv::TearDown()
{
    host_set_cpu(0);
    for (struct request *rq : held)
        blk_mq_end_request(rq, BLK_STS_OK);
    held.clear();
    if (q) {
        if (q->elevator) {
            blk_mq_freeze_queue(q);
            elevator_exit(q);
            blk_mq_unfreeze_queue(q);
        }
        q->disk = nullptr;
        blk_mq_destroy_queue(q);
        blk_put_queue(q);
        host_rcu_flush();
        blk_mq_free_tag_set(&set);
        free_percpu(bdev.bd_stats);
        bioset_exit(&disk.bio_split);
    }
    for (struct page *p : pages)
        __free_pages(p, 1);
}
