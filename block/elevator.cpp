// The I/O scheduler framework: the registry of scheduler types, a queue's
// scheduler instance, switching through sysfs, and the merge hash and
// sector trees the schedulers share.
#include <norix/iocontext.h>
#include "blk-mq.h"
#include <norix/kmod.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/string.h>

namespace {

DEFINE_SPINLOCK(elv_list_lock);
LIST_HEAD(elv_list);

// The bucket of an end sector: its low 32 bits times the golden ratio.
unsigned int rq_hash_bucket(sector_t key) { return (static_cast<u32>(key) * 0x61C88647U) >> (32 - ELV_HASH_BITS); }

sector_t rq_hash_key(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

bool elv_rq_merge_ok(struct request *rq) { return rq_mergeable(rq); }

bool elevator_match(const struct elevator_type *e, const char *name)
{
    return !strcmp(e->elevator_name, name) || (e->elevator_alias && !strcmp(e->elevator_alias, name));
}

struct elevator_type *__elevator_find(const char *name)
{
    struct elevator_type *e;
    list_for_each_entry(e, &elv_list, list) if (elevator_match(e, name)) return e;
    return nullptr;
}

bool elv_support_features(struct request_queue *q, const struct elevator_type *e)
{
    return (q->required_elevator_features & e->elevator_features) == q->required_elevator_features;
}

bool elevator_tryget(struct elevator_type *e) { return true; } // built in: never unloaded
void elevator_put(struct elevator_type *e) {}

bool elv_support_iosched(struct request_queue *q)
{
    return queue_is_mq(q) && !(q->tag_set->flags & BLK_MQ_F_NO_SCHED);
}

struct elv_sysfs_entry_view {
    struct attribute attr;
};

ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct elv_fs_entry, attr);
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    guard<struct mutex> g(&e->sysfs_lock);
    return e->type ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct elv_fs_entry, attr);
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    guard<struct mutex> g(&e->sysfs_lock);
    return e->type ? entry->store(e, page, length) : -ENOENT;
}

const struct sysfs_ops elv_sysfs_ops = {elv_attr_show, elv_attr_store};

void elevator_release(struct kobject *kobj)
{
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    elevator_put(e->type);
    kfree(e);
}

const struct kobj_type elv_ktype = {.release = elevator_release, .sysfs_ops = &elv_sysfs_ops};

} // namespace

int elv_register(struct elevator_type *e)
{
    if (WARN_ON_ONCE(!e->ops.finish_request))
        return -EINVAL;
    if (WARN_ON_ONCE(!e->ops.insert_requests || !e->ops.dispatch_request))
        return -EINVAL;
    if (e->icq_size) {
        // Per-task contexts are not built: no scheduler here keeps them.
        WARN_ON(1);
        return -EINVAL;
    }
    spin_lock(&elv_list_lock);
    if (__elevator_find(e->elevator_name) || (e->elevator_alias && __elevator_find(e->elevator_alias))) {
        spin_unlock(&elv_list_lock);
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);
    pr_info("io scheduler %s registered\n", e->elevator_name);
    return 0;
}

void elv_unregister(struct elevator_type *e)
{
    spin_lock(&elv_list_lock);
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);
}

struct elevator_type *elevator_find_get(struct request_queue *q, const char *name)
{
    spin_lock(&elv_list_lock);
    struct elevator_type *e = __elevator_find(name);
    if (e && (!elv_support_features(q, e) || !elevator_tryget(e)))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
    auto *eq = static_cast<struct elevator_queue *>(kzalloc(sizeof(struct elevator_queue), GFP_KERNEL));
    if (!eq)
        return nullptr;
    elevator_tryget(e);
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (auto &h : eq->hash)
        INIT_HLIST_HEAD(&h);
    return eq;
}

void elevator_exit(struct request_queue *q)
{
    struct elevator_queue *e = q->elevator;
    // The scheduler's per-process objects go with it.
    ioc_clear_queue(q);
    blk_mq_sched_free_rqs(q);
    mutex_lock(&e->sysfs_lock);
    blk_mq_exit_sched(q, e);
    mutex_unlock(&e->sysfs_lock);
    kobject_put(&e->kobj);
}

// ---- merge hash ----

void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
    if (rq->rq_flags & RQF_HASHED) {
        hlist_del_init(&rq->hash);
        rq->rq_flags &= ~RQF_HASHED;
    }
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    BUG_ON(rq->rq_flags & RQF_HASHED);
    hlist_add_head(&rq->hash, &e->hash[rq_hash_bucket(rq_hash_key(rq))]);
    rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
    elv_rqhash_del(q, rq);
    elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
    struct elevator_queue *e = q->elevator;
    struct hlist_node *next;
    struct request *rq;
    hlist_for_each_entry_safe(rq, next, &e->hash[rq_hash_bucket(offset)], hash) {
        BUG_ON(!(rq->rq_flags & RQF_HASHED));
        if (unlikely(!elv_rq_merge_ok(rq))) {
            hlist_del_init(&rq->hash);
            rq->rq_flags &= ~RQF_HASHED;
            continue;
        }
        if (rq_hash_key(rq) == offset)
            return rq;
    }
    return nullptr;
}

// ---- sector trees ----

void elv_rb_add(struct rb_root *root, struct request *rq)
{
    struct rb_node **p = &root->rb_node;
    struct rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        struct request *__rq = rb_entry(parent, struct request, rb_node);
        if (blk_rq_pos(rq) < blk_rq_pos(__rq))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right; // equal keys keep their insertion order
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}

void elv_rb_del(struct rb_root *root, struct request *rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    RB_CLEAR_NODE(&rq->rb_node);
}

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
    struct rb_node *n = root->rb_node;
    while (n) {
        struct request *rq = rb_entry(n, struct request, rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
    struct rb_node *rbprev = rb_prev(&rq->rb_node);
    return rbprev ? rb_entry_rq(rbprev) : nullptr;
}

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
    struct rb_node *rbnext = rb_next(&rq->rb_node);
    return rbnext ? rb_entry_rq(rbnext) : nullptr;
}

// ---- merging ----

bool elv_bio_merge_ok(struct request *rq, struct bio *bio)
{
    if (!blk_rq_merge_ok(rq, bio))
        return false;
    struct elevator_queue *e = rq->q->elevator;
    if (e && e->type->ops.allow_merge)
        return e->type->ops.allow_merge(rq->q, rq, bio);
    return true;
}

enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct elevator_queue *e = q->elevator;
    if (blk_queue_nomerges(q) || !bio_mergeable(bio))
        return ELEVATOR_NO_MERGE;
    if (q->last_merge && elv_bio_merge_ok(q->last_merge, bio)) {
        enum elv_merge ret = blk_try_merge(q->last_merge, bio);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }
    if (blk_queue_noxmerges(q))
        return ELEVATOR_NO_MERGE;
    struct request *__rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
    if (__rq && elv_bio_merge_ok(__rq, bio)) {
        *req = __rq;
        if (blk_discard_mergable(__rq))
            return ELEVATOR_DISCARD_MERGE;
        return ELEVATOR_BACK_MERGE;
    }
    if (e && e->type->ops.request_merge)
        return static_cast<enum elv_merge>(e->type->ops.request_merge(q, req, bio));
    return ELEVATOR_NO_MERGE;
}

bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free)
{
    bool ret = false;
    if (blk_queue_nomerges(q))
        return false;
    if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq)) {
        list_add(&rq->queuelist, free);
        return true;
    }
    if (blk_queue_noxmerges(q))
        return false;
    // A request that grew may now chain on to another one.
    while (1) {
        struct request *__rq = elv_rqhash_find(q, blk_rq_pos(rq));
        if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
            break;
        list_add(&rq->queuelist, free);
        ret = true;
        rq = __rq;
    }
    return ret;
}

void elv_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.request_merged)
        e->type->ops.request_merged(q, rq, type);
    if (type == ELEVATOR_BACK_MERGE)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
    struct elevator_queue *e = q->elevator;
    if (!e)
        return;
    if (e->type->ops.requests_merged)
        e->type->ops.requests_merged(q, rq, next);
    elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.next_request)
        return e->type->ops.next_request(q, rq);
    return nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e && e->type->ops.former_request)
        return e->type->ops.former_request(q, rq);
    return nullptr;
}

// ---- sysfs directory and switching ----

int elv_register_queue(struct request_queue *q, bool uevent)
{
    struct elevator_queue *e = q->elevator;
    int error = kobject_add(&e->kobj, &q->disk->queue_kobj, "iosched");
    if (!error) {
        struct elv_fs_entry *attr = e->type->elevator_attrs;
        if (attr) {
            while (attr->attr.name) {
                if (sysfs_create_file(&e->kobj, &attr->attr))
                    break;
                attr++;
            }
        }
        if (uevent)
            kobject_uevent(&e->kobj, KOBJ_ADD);
        set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
    }
    return error;
}

void elv_unregister_queue(struct request_queue *q)
{
    struct elevator_queue *e = q->elevator;
    if (e && test_and_clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) {
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
    }
}

void elevator_init_mq(struct request_queue *q)
{
    if (!elv_support_iosched(q))
        return;
    WARN_ON_ONCE(blk_queue_registered(q));
    if (unlikely(q->elevator))
        return;
    struct elevator_type *e = nullptr;
    if (!q->required_elevator_features) {
        if (!(q->tag_set->flags & BLK_MQ_F_NO_SCHED_BY_DEFAULT) &&
            (q->nr_hw_queues == 1 || blk_mq_is_shared_tags(q->tag_set->flags)))
            e = elevator_find_get(q, "mq-deadline");
    } else {
        spin_lock(&elv_list_lock);
        struct elevator_type *t;
        list_for_each_entry(t, &elv_list, list) {
            if (elv_support_features(q, t) && elevator_tryget(t)) {
                e = t;
                break;
            }
        }
        spin_unlock(&elv_list_lock);
    }
    if (!e)
        return;
    // Not quiesced here, unlike a switch: the disk is not live yet.
    blk_mq_freeze_queue(q);
    blk_mq_cancel_work_sync(q);
    int err = blk_mq_init_sched(q, e);
    blk_mq_unfreeze_queue(q);
    if (err)
        pr_warn("\"%s\" elevator initialization failed, falling back to \"none\"\n", e->elevator_name);
    elevator_put(e);
}

int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
    int ret;
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    if (q->elevator) {
        elv_unregister_queue(q);
        elevator_exit(q);
    }
    ret = blk_mq_init_sched(q, new_e);
    if (ret)
        goto out_unfreeze;
    ret = elv_register_queue(q, true);
    if (ret)
        elevator_exit(q);
out_unfreeze:
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
    if (ret)
        pr_warn("elv: switch to \"%s\" failed, falling back to \"none\"\n", new_e->elevator_name);
    return ret;
}

void elevator_disable(struct request_queue *q)
{
    blk_mq_freeze_queue(q);
    blk_mq_quiesce_queue(q);
    elv_unregister_queue(q);
    elevator_exit(q);
    blk_queue_flag_clear(QUEUE_FLAG_SQ_SCHED, q);
    q->elevator = nullptr;
    q->nr_requests = q->tag_set->queue_depth;
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue(q);
}

ssize_t elv_iosched_store(struct request_queue *q, const char *buf, size_t count)
{
    char elevator_name[ELV_NAME_MAX];
    if (!elv_support_iosched(q))
        return count;
    strscpy(elevator_name, buf, sizeof(elevator_name));
    char *name = strim(elevator_name);
    if (!blk_queue_registered(q))
        return -ENOENT;
    if (!strncmp(name, "none", 4)) {
        if (q->elevator)
            elevator_disable(q);
        return count;
    }
    if (q->elevator && elevator_match(q->elevator->type, name))
        return count;
    struct elevator_type *e = elevator_find_get(q, name);
    if (!e) {
        request_module("%s-iosched", name);
        e = elevator_find_get(q, name);
        if (!e)
            return -EINVAL;
    }
    int ret = elevator_switch(q, e);
    elevator_put(e);
    return ret ? ret : count;
}

ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
    struct elevator_queue *eq = q->elevator;
    struct elevator_type *cur = nullptr, *e;
    int len = 0;
    if (!elv_support_iosched(q))
        return sprintf(name, "none\n");
    if (!eq)
        len += sprintf(name + len, "[none] ");
    else {
        len += sprintf(name + len, "none ");
        cur = eq->type;
    }
    spin_lock(&elv_list_lock);
    list_for_each_entry(e, &elv_list, list) {
        if (e == cur)
            len += sprintf(name + len, "[%s] ", e->elevator_name);
        else if (elv_support_features(q, e))
            len += sprintf(name + len, "%s ", e->elevator_name);
    }
    spin_unlock(&elv_list_lock);
    len += sprintf(name + len, "\n");
    return len;
}
