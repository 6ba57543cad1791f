// Passthrough requests over the host request path: a driver-private
// request run and waited for, kernel and iterator buffers mapped in place
// or copied by the queue's rules, bios appended within the limits, and
// clones checked against the lower queue's limits.
#include "../mq/mq_env.h"
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/uio.h>
#include <norix/sched.h>
#include <cstring>

// Page extraction (the iterator code) is not reached: only user-backed
// iterators are pinned, and these tests use kernel ones.
ssize_t iov_iter_extract_pages(struct iov_iter *, struct page ***, size_t, unsigned int, unsigned int, size_t *)
{
    abort();
}

// No user memory is touched here.
size_t fault_in_readable(const void *, size_t) { return 0; }
size_t fault_in_safe_writeable(const void *, size_t) { return 0; }
// Buffers here are never vmalloc'ed.
bool is_vmalloc_addr(const void *) { return false; }
struct page *vmalloc_to_page(const void *) { abort(); }

namespace {

struct PassthroughTest : MqEnv {
    void SetUp() override
    {
        MqEnv::SetUp();
        make_queue(16);
    }
    struct request *alloc(enum req_op op)
    {
        struct request *rq = blk_mq_alloc_request(q, op, 0);
        EXPECT_FALSE(IS_ERR(rq));
        return rq;
    }
    void *page_buf() { return page_address(alloc_page(GFP_KERNEL)); }
};

TEST_F(PassthroughTest, ExecuteWaitsAndLeavesTheRequestToTheCaller)
{
    struct request *rq = alloc(REQ_OP_DRV_IN);
    EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0].op, REQ_OP_DRV_IN);
    // Still allocated: the caller frees it.
    EXPECT_EQ(rq->end_io, blk_end_sync_rq);
    blk_mq_free_request(rq);
}

TEST_F(PassthroughTest, PollingADefaultContextFindsNothing)
{
    // The driver has no poll operation: reaching it would crash.
    struct request *rq = alloc(REQ_OP_DRV_IN);
    EXPECT_FALSE(blk_rq_is_poll(rq));
    EXPECT_EQ(blk_rq_poll(rq, nullptr, 0), 0);
    blk_mq_free_request(rq);
}

TEST_F(PassthroughTest, KernelBuffersMapInPlaceOrCopy)
{
    char *buf = static_cast<char *>(page_buf());
    struct request *rq = alloc(REQ_OP_DRV_IN);
    ASSERT_EQ(blk_rq_map_kern(q, rq, buf, 512, GFP_KERNEL), 0);
    EXPECT_EQ(rq->bio->bi_io_vec[0].bv_page, virt_to_page(buf)) << "aligned: in place";
    EXPECT_EQ(blk_rq_bytes(rq), 512u);
    EXPECT_EQ(blk_execute_rq(rq, false), BLK_STS_OK);
    blk_mq_free_request(rq);

    // At an odd address the data goes through a page of the block layer's,
    // and a read copies back what the device put there.
    rq = alloc(REQ_OP_DRV_IN);
    ASSERT_EQ(blk_rq_map_kern(q, rq, buf + 3, 20, GFP_KERNEL), 0);
    struct bio *bio = rq->bio;
    struct page *copy = bio->bi_io_vec[0].bv_page;
    EXPECT_NE(copy, virt_to_page(buf));
    memcpy(page_address(copy), "NORIX0001-serial-xyz", 20);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);
    bio->bi_end_io(bio);
    EXPECT_EQ(std::string(buf + 3, 20), "NORIX0001-serial-xyz");

    rq = alloc(REQ_OP_DRV_IN);
    EXPECT_EQ(blk_rq_map_kern(q, rq, buf, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(blk_rq_map_kern(q, rq, nullptr, 512, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(blk_rq_map_kern(q, rq, buf, (queue_max_hw_sectors(q) << 9) + 512, GFP_KERNEL), -EINVAL);
    blk_mq_free_request(rq);
    __free_page(virt_to_page(buf));
}

TEST_F(PassthroughTest, IteratorMappingsCopyUnlessTheBvecTableFits)
{
    char *buf = static_cast<char *>(page_buf());
    memset(buf, 0x5a, PAGE_SIZE);
    // A kernel vector is not user memory: copied, written data included.
    struct kvec kv = {buf + 8, 1000};
    struct iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, 1000);
    struct request *rq = alloc(REQ_OP_DRV_OUT);
    ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), 0);
    EXPECT_EQ(blk_rq_bytes(rq), 1000u);
    struct page *copy = rq->bio->bi_io_vec[0].bv_page;
    EXPECT_NE(copy, virt_to_page(buf));
    EXPECT_EQ(static_cast<unsigned char *>(page_address(copy))[999], 0x5a);
    EXPECT_EQ(iov_iter_count(&iter), 1000u) << "the caller's iterator is untouched";
    // Unmapping a copy needs the user's address space: a worker gets -EINTR.
    ASSERT_EQ(current->mm, nullptr);
    EXPECT_EQ(blk_rq_unmap_user(rq->bio), -EINTR);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);

    iov_iter_kvec(&iter, ITER_DEST, &kv, 1, 1000);
    rq = alloc(REQ_OP_DRV_IN);
    ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), 0);
    EXPECT_EQ(blk_rq_unmap_user(rq->bio), -EINTR);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);

    // An aligned bvec table is borrowed as it is.
    struct bio_vec bv[2] = {{virt_to_page(buf), 512, 0}, {virt_to_page(buf), 512, 1024}};
    iov_iter_bvec(&iter, ITER_SOURCE, bv, 2, 1024);
    rq = alloc(REQ_OP_DRV_OUT);
    ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), 0);
    EXPECT_EQ(rq->bio->bi_io_vec, bv);
    EXPECT_EQ(rq->nr_phys_segments, 2u);
    EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);

    // With a virtual boundary the gap between the two makes it a copy.
    q->limits.virt_boundary_mask = 4095;
    iov_iter_bvec(&iter, ITER_SOURCE, bv, 2, 1024);
    rq = alloc(REQ_OP_DRV_OUT);
    ASSERT_EQ(blk_rq_map_user_iov(q, rq, nullptr, &iter, GFP_KERNEL), 0);
    EXPECT_NE(rq->bio->bi_io_vec, bv);
    EXPECT_EQ(rq->bio, rq->biotail) << "only the copied bio";
    EXPECT_EQ(blk_rq_bytes(rq), 1024u);
    EXPECT_EQ(blk_rq_unmap_user(rq->bio), -EINTR);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);
    q->limits.virt_boundary_mask = 0;
    __free_page(virt_to_page(buf));
}

TEST_F(PassthroughTest, AppendStopsAtTheRequestLimit)
{
    // Passthrough requests are held to the hardware limit.
    q->limits.max_hw_sectors = 8;
    struct request *rq = alloc(REQ_OP_DRV_IN);
    struct bio *first = page_bio(REQ_OP_DRV_IN, 0, 1);
    struct bio *second = page_bio(REQ_OP_DRV_IN, 8, 1);
    ASSERT_EQ(blk_rq_append_bio(rq, first), 0);
    EXPECT_EQ(blk_rq_bytes(rq), 4096u);
    EXPECT_EQ(blk_rq_append_bio(rq, second), -EINVAL);
    EXPECT_EQ(rq->bio, rq->biotail);
    rq->bio = rq->biotail = nullptr;
    blk_mq_free_request(rq);
    bio_put(first);
    bio_put(second);
}

TEST_F(PassthroughTest, ClonesMeetTheLowerQueuesLimits)
{
    struct request *rq = alloc(REQ_OP_READ);
    rq->__data_len = 256 << 9;
    q->limits.max_sectors = 128;
    host_take_log();
    EXPECT_EQ(blk_insert_cloned_request(rq), BLK_STS_IOERR);
    EXPECT_NE(host_take_log().find("blk_insert_cloned_request: over max size limit. (256 > 128)"),
              std::string::npos);
    blk_mq_free_request(rq);

    // The device stopped offering the operation: refused without a word.
    rq = alloc(REQ_OP_WRITE_ZEROES);
    rq->__data_len = 8 << 9;
    q->limits.max_write_zeroes_sectors = 0;
    EXPECT_EQ(blk_insert_cloned_request(rq), BLK_STS_NOTSUPP);
    EXPECT_EQ(host_take_log().find("over max"), std::string::npos);
    blk_mq_free_request(rq);

    // A clone takes the source's bios, position and size.
    struct request *src = alloc(REQ_OP_READ);
    struct bio *bio = page_bio(REQ_OP_READ, 16, 2);
    ASSERT_EQ(blk_rq_append_bio(src, bio), 0);
    src->__sector = 16;
    struct request *clone = alloc(REQ_OP_READ);
    ASSERT_EQ(blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
    EXPECT_NE(clone->bio, src->bio);
    EXPECT_EQ(blk_rq_pos(clone), 16u);
    EXPECT_EQ(blk_rq_bytes(clone), 8192u);
    blk_rq_unprep_clone(clone);
    EXPECT_EQ(clone->bio, nullptr);
    // A constructor that refuses drops every clone made so far.
    int calls = 0;
    auto refuse_second = [](struct bio *, struct bio *, void *data) -> int { return ++*static_cast<int *>(data) == 2; };
    struct bio *extra = page_bio(REQ_OP_READ, 32, 1);
    ASSERT_EQ(blk_rq_append_bio(src, extra), 0);
    EXPECT_EQ(blk_rq_prep_clone(clone, src, nullptr, GFP_KERNEL, refuse_second, &calls), -ENOMEM);
    EXPECT_EQ(clone->bio, nullptr);
    blk_mq_free_request(clone);
    src->bio = src->biotail = nullptr;
    blk_mq_free_request(src);
    bio_put(bio);
    bio_put(extra);
}

} // namespace
