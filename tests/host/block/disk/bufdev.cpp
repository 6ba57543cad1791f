#include "bufdev.h"
#include <gtest/gtest.h>
#include <norix/mpage.h>
#include <norix/bio.h>
#include <norix/mm.h>
#include <norix/mmzone.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/highmem.h>
#include <norix/err.h>
#include <norix/smp.h>
#include <cstdlib>

struct page *mem_map;
int movable_zone;

namespace {

struct host_folio {
    alignas(64) struct folio folio;
    alignas(4096) unsigned char data[4096]; // page-aligned, as offsets in it are taken from addresses
};

// Which device a mapping belongs to.
std::map<struct address_space *, bufdev *> devices;
std::map<const struct page *, unsigned char *> folio_bytes;

bufdev *device_of(struct address_space *mapping) { return devices.at(mapping); }

host_folio *new_folio(struct address_space *mapping, pgoff_t index)
{
    auto *hf = new host_folio();
    hf->folio.mapping = mapping;
    hf->folio.index = index;
    atomic_set(&hf->folio._refcount, 1); // the cache's
    // High memory: every access maps the page, which lands in data[].
    set_page_zone(&hf->folio.page, ZONE_HIGHMEM);
    folio_bytes[&hf->folio.page] = hf->data;
    return hf;
}

} // namespace

unsigned char *folio_data(struct folio *folio) { return folio_bytes.at(&folio->page); }

bufdev::bufdev(size_t bytes, unsigned blkbits) : image(bytes)
{
    for (size_t i = 0; i < bytes; i++)
        image[i] = pattern(i);
    strcpy(disk.disk_name, "vda");
    disk.part0 = &bdev;
    disk.queue = &queue;
    bdev.bd_disk = &disk;
    bdev.bd_queue = &queue;
    bdev.bd_inode = &inode;
    bdev.bd_nr_sectors = bytes >> 9;
    inode.i_mapping = &inode.i_data;
    inode.i_data.host = &inode;
    inode.i_blkbits = (u8)blkbits;
    inode.i_size = (loff_t)bytes;
    xa_init(&inode.i_data.i_pages);
    spin_lock_init(&inode.i_data.i_private_lock);
    INIT_LIST_HEAD(&inode.i_data.i_private_list);
    inode.i_data.gfp_mask = GFP_KERNEL;
    devices[&inode.i_data] = this;
}

bufdev::~bufdev()
{
    invalidate_bh_lrus();
    unsigned long index;
    void *entry;
    xa_for_each(&inode.i_data.i_pages, index, entry) {
        auto *folio = static_cast<struct folio *>(entry);
        if (folio_buffers(folio)) {
            SetPageLocked(&folio->page);
            try_to_free_buffers(folio);
        }
        folio_bytes.erase(&folio->page);
        delete reinterpret_cast<host_folio *>(folio);
    }
    xa_destroy(&inode.i_data.i_pages);
    devices.erase(&inode.i_data);
}

struct folio *bufdev::folio(pgoff_t index)
{
    return __filemap_get_folio(&inode.i_data, index, FGF_CREATE, GFP_KERNEL);
}

bool bufdev::cached(pgoff_t index) { return xa_load(&inode.i_data.i_pages, index) != nullptr; }

// ---- the page cache, as far as buffers and readahead use it ----

struct folio *__filemap_get_folio(struct address_space *mapping, pgoff_t index, fgf_t fgp_flags, gfp_t gfp)
{
    device_of(mapping)->lookups++;
    auto *folio = static_cast<struct folio *>(xa_load(&mapping->i_pages, index));
    if (!folio) {
        if (!(fgp_flags & FGF_CREATE))
            return static_cast<struct folio *>(ERR_PTR(-ENOENT));
        folio = &new_folio(mapping, index)->folio;
        xa_store(&mapping->i_pages, index, folio, GFP_KERNEL);
    }
    folio_get(folio);
    if (fgp_flags & FGF_LOCK)
        SetPageLocked(&folio->page);
    return folio;
}

void __folio_put(struct folio *folio) { ADD_FAILURE() << "a cached folio lost its last reference"; }
void *page_address(const struct page *page) { return folio_bytes.at(page); }
void *__kmap_local_page_prot(struct page *page, unsigned long prot) { return page_address(page); }
void kunmap_local_indexed(const void *vaddr) {}
void folio_mark_accessed(struct folio *folio) { SetPageReferenced(&folio->page); }
void folio_unlock(struct folio *folio) { ClearPageLocked(&folio->page); }
bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    if (PageDirty(&folio->page))
        return false;
    SetPageDirty(&folio->page);
    return true;
}
bool folio_clear_dirty_for_io(struct folio *folio)
{
    bool was = PageDirty(&folio->page);
    ClearPageDirty(&folio->page);
    return was;
}
void folio_end_writeback(struct folio *folio) { ClearPageWriteback(&folio->page); }
void mapping_set_error(struct address_space *mapping, int error) {}
void __mark_inode_dirty(struct inode *inode, int flags) { inode->i_state |= (unsigned long)flags; }
unsigned long nr_free_buffer_pages(void) { return 1024; }

// The readahead window: folios added locked, each with a reference the
// reader drops; the count includes the folio just handed out.
struct folio *__readahead_folio(struct readahead_control *rac)
{
    rac->_nr_pages -= rac->_batch_count;
    rac->_index += rac->_batch_count;
    if (!rac->_nr_pages) {
        rac->_batch_count = 0;
        return nullptr;
    }
    auto *folio = static_cast<struct folio *>(xa_load(&rac->mapping->i_pages, rac->_index));
    rac->_batch_count = 1;
    return folio;
}

struct block_device *I_BDEV_of(struct inode *inode) { return &devices.at(inode->i_mapping)->bdev; }

void bufdev_readahead(bufdev &d, pgoff_t index, unsigned n, get_block_t *get_block)
{
    for (unsigned i = 0; i < n; i++) {
        struct folio *folio = d.folio(index + i);
        SetPageLocked(&folio->page);
    }
    struct readahead_control rac = {};
    rac.mapping = &d.inode.i_data;
    rac._index = index;
    rac._nr_pages = n;
    mpage_readahead(&rac, get_block);
}

// ---- bios, served at once ----

struct bio_set fs_bio_set;

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                             struct bio_set *bs)
{
    auto *bio = static_cast<struct bio *>(calloc(1, sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec)));
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
    bio->bi_io_vec = bio->bi_inline_vecs;
    bio->bi_max_vecs = nr_vecs;
    return bio;
}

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
    EXPECT_TRUE(bio_add_folio(bio, folio, len, off));
}

void bio_put(struct bio *bio) { free(bio); }
void guard_bio_eod(struct bio *bio) {}

void submit_bio(struct bio *bio)
{
    bufdev *d = devices.at(bio->bi_bdev->bd_inode->i_mapping);
    d->bios++;
    d->bio_log.push_back({bio->bi_iter.bi_sector, bio->bi_iter.bi_size});
    size_t pos = (size_t)bio->bi_iter.bi_sector << 9;
    bool write = op_is_write(bio->bi_opf);
    for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        unsigned char *mem = static_cast<unsigned char *>(page_address(bv->bv_page)) + bv->bv_offset;
        if (d->fail_sector >= 0 && (long long)(pos >> 9) <= d->fail_sector &&
            d->fail_sector < (long long)((pos + bv->bv_len) >> 9))
            bio->bi_status = BLK_STS_IOERR;
        else if (write)
            memcpy(&d->image[pos], mem, bv->bv_len);
        else
            memcpy(mem, &d->image[pos], bv->bv_len);
        pos += bv->bv_len;
    }
    bio->bi_end_io(bio);
}

// One CPU in these tests: the call runs here when its condition holds.
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const struct cpumask *mask)
{
    if (cond_func(0, info))
        func(info);
}

// The page-cache index and the buffer-head cache, set up once as at boot.
namespace {
struct buffer_cache_env : ::testing::Environment {
    void SetUp() override
    {
        radix_tree_init();
        buffer_init();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new buffer_cache_env);
} // namespace
