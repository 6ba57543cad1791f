// The block layer under swap in the host tests: bios served at once by the
// driver of the bio's disk, and devices found by number among those the
// test registered.
#include <norix/blkdev.h>
#include <norix/err.h>
#include <norix/log2.h>
#include <cstdlib>
#include <map>
#include "swap_env.h"

static std::map<dev_t, struct block_device *> registered;
void swap_test_register_bdev(struct block_device *bdev) { registered[bdev->bd_dev] = bdev; }
void swap_test_unregister_bdev(struct block_device *bdev) { registered.erase(bdev->bd_dev); }

struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
    auto it = registered.find(dev);
    return it == registered.end() ? (struct block_device *)ERR_PTR(-ENODEV) : it->second;
}
void blkdev_put(struct block_device *bdev, void *holder) {}

int set_blocksize(struct block_device *bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || !is_power_of_2(size))
        return -EINVAL;
    bdev->bd_inode->i_blkbits = (u8)ilog2(size);
    return 0;
}

struct bio_set fs_bio_set;

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs,
              blk_opf_t opf)
{
    *bio = {};
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
    bio->bi_io_vec = table;
    bio->bi_max_vecs = max_vecs;
}
void bio_uninit(struct bio *bio) {}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                             struct bio_set *bs)
{
    auto *bio = static_cast<struct bio *>(calloc(1, sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec)));
    bio_init(bio, bdev, bio->bi_inline_vecs, nr_vecs, opf);
    return bio;
}
void bio_put(struct bio *bio) { free(bio); }

bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
    if (bio->bi_vcnt >= bio->bi_max_vecs)
        return false;
    bio->bi_io_vec[bio->bi_vcnt++] = {&folio->page, (unsigned)len, (unsigned)off};
    bio->bi_iter.bi_size += (unsigned)len;
    return true;
}
void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off)
{
    if (!bio_add_folio(bio, folio, len, off))
        abort();
}

int blk_status_to_errno(blk_status_t status) { return status ? -EIO : 0; }

void submit_bio(struct bio *bio) { bio->bi_bdev->bd_disk->fops->submit_bio(bio); }

int submit_bio_wait(struct bio *bio)
{
    bio->bi_end_io = [](struct bio *) {};
    submit_bio(bio);
    return blk_status_to_errno(bio->bi_status);
}

// Tests without a swap device of their own never discard.
__attribute__((weak)) int blkdev_issue_discard(struct block_device *, sector_t, sector_t, gfp_t)
{
    return -EOPNOTSUPP;
}
