// The memory-backed swap target and the block-layer calls over it.
#include "swap_device.h"
#include "swap_env.h"
#include "../vma/vma_env.h"
#include "../../../mm/swap_internal.h"
#include <norix/bio.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/err.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <cstring>
#include <map>

static std::map<struct block_device *, SwapDevice *> devices;
static std::map<struct inode *, SwapDevice *> inodes;
static dev_t next_dev = 1;

SwapDevice *device_of(struct block_device *bdev) { return devices.at(bdev); }

// The disk's driver: every bio is served at once from the device's bytes.
static void device_submit_bio(struct bio *bio)
{
    SwapDevice *d = device_of(bio->bi_bdev);
    size_t pos = (size_t)bio->bi_iter.bi_sector << 9;
    bool write = op_is_write(bio->bi_opf);
    if (!write && d->fail_read) {
        d->fail_read = false;
        bio->bi_status = BLK_STS_IOERR;
    } else {
        for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
            struct bio_vec *bv = &bio->bi_io_vec[i];
            for (unsigned done = 0; done < bv->bv_len; done += PAGE_SIZE) {
                struct page *page = bv->bv_page + (bv->bv_offset + done) / PAGE_SIZE;
                unsigned char *mem = (unsigned char *)kmap_local_page(page);
                unsigned char *at = &d->bytes.at(pos + done);
                if (write)
                    memcpy(at, mem, PAGE_SIZE);
                else
                    memcpy(mem, at, PAGE_SIZE);
                kunmap_local(mem);
            }
            pos += bv->bv_len;
        }
        (write ? d->writes : d->reads)++;
    }
    bio->bi_end_io(bio);
}

static const struct block_device_operations device_fops = [] {
    struct block_device_operations ops = {};
    ops.submit_bio = device_submit_bio;
    return ops;
}();

static int device_read_folio(struct file *file, struct folio *folio)
{
    SwapDevice *d = inodes.at(folio->mapping->host);
    void *dst = kmap_local_folio(folio, 0);
    memcpy(dst, d->page(folio->index), PAGE_SIZE);
    kunmap_local(dst);
    SetPageUptodate(&folio->page);
    folio_unlock(folio);
    return 0;
}

// File block n sits on device block n + 1 unless it is a hole.
static sector_t device_bmap(struct address_space *mapping, sector_t block)
{
    SwapDevice *d = inodes.at(mapping->host);
    return d->holes.count(block) ? 0 : block + 1;
}

static const struct address_space_operations device_aops = [] {
    struct address_space_operations ops = {};
    ops.read_folio = device_read_folio;
    ops.bmap = device_bmap;
    return ops;
}();

SwapDevice::SwapDevice(const char *p, unsigned long pages, bool block)
    : path(p), bytes((pages + !block) * PAGE_SIZE), base(!block)
{
    free_frame_count();
    memset(&sb_, 0, sizeof(sb_));
    memset(&inode_, 0, sizeof(inode_));
    memset(&dentry_, 0, sizeof(dentry_));
    memset(&file_, 0, sizeof(file_));
    memset(&bdev_, 0, sizeof(bdev_));
    memset(&bdev_inode_, 0, sizeof(bdev_inode_));
    memset(&disk_, 0, sizeof(disk_));
    memset(&queue_, 0, sizeof(queue_));
    address_space_init_once(&inode_.i_data);
    sb_.s_maxbytes = 0x7fffffffffffffffLL;
    sb_.s_bdev = block ? nullptr : &bdev_;
    inode_.i_sb = &sb_;
    init_rwsem(&inode_.i_rwsem);
    inode_.i_mode = block ? S_IFBLK : S_IFREG;
    inode_.i_size = block ? 0 : (loff_t)pages * PAGE_SIZE;
    inode_.i_blkbits = PAGE_SHIFT;
    inode_.i_rdev = next_dev++;
    spin_lock_init(&inode_.i_lock);
    inode_.i_mapping = &inode_.i_data;
    inode_.i_data.host = &inode_;
    inode_.i_data.a_ops = &device_aops;
    inode_.i_data.gfp_mask = GFP_KERNEL;
    dentry_.d_parent = &dentry_; // a root: never unlinked
    dentry_.d_inode = &inode_;
    atomic_long_set(&file_.f_count, 1);
    file_.f_mode = FMODE_READ | FMODE_WRITE;
    file_.f_inode = &inode_;
    file_.f_mapping = &inode_.i_data;
    file_.f_path.dentry = &dentry_;
    bdev_inode_.i_blkbits = 9;
    disk_.fops = &device_fops;
    disk_.part0 = &bdev_;
    bdev_.bd_disk = &disk_;
    bdev_.bd_queue = &queue_;
    bdev_.bd_inode = &bdev_inode_;
    bdev_.bd_dev = inode_.i_rdev;
    bdev_.bd_nr_sectors = bytes.size() >> 9;
    devices[&bdev_] = this;
    if (block)
        swap_test_register_bdev(&bdev_);
    inodes[&inode_] = this;
    swap_test_register_file(path.c_str(), &file_);
}

SwapDevice::~SwapDevice()
{
    truncate_inode_pages(&inode_.i_data, 0);
    devices.erase(&bdev_);
    swap_test_unregister_bdev(&bdev_);
    inodes.erase(&inode_);
}

void SwapDevice::format(unsigned int last_page, std::vector<unsigned int> badpages)
{
    // The medium changes under the page cache: read it again.
    truncate_inode_pages(&inode_.i_data, 0);
    auto *h = (union swap_header *)page(0);
    memset(h, 0, PAGE_SIZE);
    h->info.version = 1;
    h->info.last_page = last_page;
    h->info.nr_badpages = (u32)badpages.size();
    for (size_t i = 0; i < badpages.size(); i++)
        h->info.badpages[i] = badpages[i];
    memcpy(h->magic.magic, "SWAPSPACE2", 10);
}

long SwapDevice::swapon(int flags)
{
    // The queue as a driver would have set it up.
    queue_.queue_flags = 0;
    if (nonrot)
        set_bit(QUEUE_FLAG_NONROT, &queue_.queue_flags);
    if (synchronous)
        set_bit(QUEUE_FLAG_SYNCHRONOUS, &queue_.queue_flags);
    queue_.limits.max_discard_sectors = max_discard;
    long err = do_swapon(&file_, path.c_str(), flags);
    return err;
}

// The area's reference switch finishes after a grace period, which the
// host runs when asked.
long SwapDevice::swapoff()
{
    // swapoff marks the caller for the OOM killer.
    static struct signal_struct signal;
    bool lend = !current->signal;
    if (lend)
        current->signal = &signal;
    long err = sys_swapoff(path.c_str());
    if (lend)
        current->signal = nullptr;
    rcu_barrier();
    return err;
}

struct swap_info_struct *SwapDevice::area()
{
    for (unsigned type = 0; type < nr_swapfiles; type++)
        if (swap_info[type]->swap_file == &file_)
            return swap_info[type];
    return nullptr;
}

// Discards are only recorded.
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask)
{
    device_of(bdev)->discards.push_back({sector, nr_sects});
    return 0;
}
