// Data iterators: walks over user, kernel, page and page-cache segments,
// short copies at user faults, moving back and forth, and the queries.
#include <norix/uio.h>
#include <norix/uaccess.h>
#include <norix/checksum.h>
#include <norix/highmem.h>
#include <norix/xarray.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int movable_zone;
struct page *mem_map;

// Every page here is low memory: no local mapping slot is ever set.
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot) { abort(); }

// The write prefault goes through the fault handler, which these tests
// have no address space for; a readable range counts as done.
size_t fault_in_safe_writeable(const void *uaddr, size_t size) { return fault_in_readable(uaddr, size); }

namespace {

// The xarray node cache is made once, as at boot.
struct NodeCache : ::testing::Environment {
    void SetUp() override { radix_tree_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new NodeCache);

constexpr unsigned long UBASE = 0x10000000;
constexpr int NPAGES = 16;

alignas(4096) unsigned char physmem[NPAGES * PAGE_SIZE];
struct page pages[NPAGES];

unsigned char pattern(size_t k) { return (unsigned char)(k * 131 + 7); }

class IovIter : public ::testing::Test {
protected:
    std::vector<unsigned char> user; // backs the user window at UBASE
    void SetUp() override
    {
        host_phys_pfn_offset = 0x40000;
        host_phys_virt_offset = (unsigned long)physmem - (0x40000UL << PAGE_SHIFT);
        mem_map = pages;
        memset(pages, 0, sizeof(pages));
        for (auto &p : pages)
            set_page_zone(&p, ZONE_NORMAL);
        memset(physmem, 0, sizeof(physmem));
        user.assign(4 * PAGE_SIZE, 0);
        host_user_unmap_all();
    }
    void TearDown() override { host_user_unmap_all(); }
    // Map the first `bytes` of the user window.
    void map_user(size_t bytes) { host_user_map(UBASE, user.data(), bytes); }
    void *uaddr(size_t off) { return (void *)(UBASE + off); }
};

std::vector<unsigned char> source_bytes(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = pattern(k);
    return v;
}

TEST_F(IovIter, IovecCopySkipsEmptySegmentsAndStopsInsideTheLast)
{
    map_user(PAGE_SIZE);
    struct iovec iov[3] = { { uaddr(0), 4 }, { uaddr(100), 0 }, { uaddr(200), 8 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 3, 12);
    auto src = source_bytes(10);
    EXPECT_EQ(_copy_to_iter(src.data(), 10, &it), 10u);
    EXPECT_EQ(it.__iov, &iov[2]);
    EXPECT_EQ(it.iov_offset, 6u);
    EXPECT_EQ(it.nr_segs, 1u);
    EXPECT_EQ(it.count, 2u);
    EXPECT_EQ(memcmp(&user[0], &src[0], 4), 0);
    EXPECT_EQ(memcmp(&user[200], &src[4], 6), 0);

    // Ending exactly at a segment end moves to offset 0 of the next one.
    iov_iter_init(&it, ITER_DEST, iov, 3, 12);
    EXPECT_EQ(_copy_to_iter(src.data(), 4, &it), 4u);
    EXPECT_EQ(it.__iov, &iov[1]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(it.nr_segs, 2u);
}

// The third page of the buffer is not mapped: the copy returns what was
// done before the fault and the iterator moves by exactly that much.
TEST_F(IovIter, UserFaultGivesAShortCountAndExactPosition)
{
    map_user(2 * PAGE_SIZE);
    auto src = source_bytes(3 * PAGE_SIZE);
    struct iov_iter it;
    iov_iter_ubuf(&it, ITER_DEST, uaddr(0), 3 * PAGE_SIZE);
    EXPECT_EQ(_copy_to_iter(src.data(), 3 * PAGE_SIZE, &it), 2 * PAGE_SIZE);
    EXPECT_EQ(it.iov_offset, 2 * PAGE_SIZE);
    EXPECT_EQ(it.count, PAGE_SIZE);
    EXPECT_EQ(memcmp(user.data(), src.data(), 2 * PAGE_SIZE), 0);
    EXPECT_EQ(_copy_to_iter(src.data(), 10, &it), 0u);
    EXPECT_EQ(it.count, PAGE_SIZE);

    // The same through segments: the fault ends the walk in the segment.
    struct iovec iov[2] = { { uaddr(PAGE_SIZE + 100), PAGE_SIZE }, { uaddr(0), 50 } };
    iov_iter_init(&it, ITER_SOURCE, iov, 2, PAGE_SIZE + 50);
    std::vector<unsigned char> dst(PAGE_SIZE + 50, 0xee);
    EXPECT_EQ(_copy_from_iter(dst.data(), dst.size(), &it), PAGE_SIZE - 100);
    EXPECT_EQ(it.__iov, &iov[0]);
    EXPECT_EQ(it.iov_offset, PAGE_SIZE - 100);
    EXPECT_EQ(dst[PAGE_SIZE - 100], 0xee); // a partial read is not zero-filled here
}

TEST_F(IovIter, RangeReachingAboveUserSpaceCopiesNothingForThatStep)
{
    map_user(PAGE_SIZE);
    auto src = source_bytes(64);
    struct iovec iov[3] = { { uaddr(0), 16 }, { (void *)(TASK_SIZE - 8), 16 }, { uaddr(100), 16 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 3, 48);
    EXPECT_EQ(_copy_to_iter(src.data(), 48, &it), 16u);
    EXPECT_EQ(it.__iov, &iov[1]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(user[100], 0);
}

// Kernel segment kinds against a flat model: random copies, advances and
// reverts keep the data and the position in step with a plain offset.
struct FlatModel {
    std::vector<unsigned char> data;
    size_t pos = 0;
};

void walk_against_model(struct iov_iter *it, FlatModel &m, unsigned seed)
{
    std::mt19937 rng(seed);
    size_t total = m.data.size();
    std::vector<size_t> history; // what each step moved, for reverts
    for (int step = 0; step < 300; step++) {
        int op = rng() % 4;
        size_t n = rng() % 700;
        if (op == 0) {
            std::vector<unsigned char> buf(n);
            size_t got = _copy_from_iter(buf.data(), n, it);
            ASSERT_EQ(got, std::min(n, total - m.pos));
            ASSERT_EQ(memcmp(buf.data(), &m.data[m.pos], got), 0) << "step " << step;
            m.pos += got;
            history.push_back(got);
        } else if (op == 1) {
            size_t got = std::min(n, total - m.pos);
            iov_iter_advance(it, n);
            m.pos += got;
            history.push_back(got);
        } else if (!history.empty()) {
            size_t back = history.back();
            history.pop_back();
            iov_iter_revert(it, back);
            m.pos -= back;
        }
        ASSERT_EQ(iov_iter_count(it), total - m.pos) << "step " << step;
    }
}

TEST_F(IovIter, KvecWalkMatchesFlatModel)
{
    auto flat = source_bytes(5000);
    static const size_t lens[] = { 1, 0, 700, 1300, 0, 0, 999, 2000 };
    std::vector<struct kvec> kv;
    size_t off = 0;
    for (size_t l : lens) {
        kv.push_back({ &flat[off], l });
        off += l;
    }
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, kv.data(), kv.size(), off);
    FlatModel m{ std::vector<unsigned char>(flat.begin(), flat.begin() + off) };
    walk_against_model(&it, m, 1);
}

TEST_F(IovIter, BvecWalkMatchesFlatModelAcrossPages)
{
    for (size_t k = 0; k < sizeof(physmem); k++)
        physmem[k] = pattern(k);
    // A segment whose offset points two pages past its page, and segments
    // crossing page ends.
    struct bio_vec bv[3] = { { &pages[0], 3000, 2 * PAGE_SIZE + 4000 }, { &pages[5], 100, 50 },
                             { &pages[8], 2 * PAGE_SIZE, 10 } };
    FlatModel m;
    for (auto &b : bv) {
        unsigned char *base = physmem + (b.bv_page - pages) * PAGE_SIZE + b.bv_offset;
        m.data.insert(m.data.end(), base, base + b.bv_len);
    }
    struct iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, bv, 3, m.data.size());
    walk_against_model(&it, m, 2);

    // Saved state comes back across segments.
    iov_iter_bvec(&it, ITER_SOURCE, bv, 3, m.data.size());
    iov_iter_advance(&it, 10);
    struct iov_iter_state st;
    iov_iter_save_state(&it, &st);
    iov_iter_advance(&it, 3150);
    EXPECT_EQ(it.bvec, &bv[2]);
    iov_iter_restore(&it, &st);
    EXPECT_EQ(it.bvec, &bv[0]);
    EXPECT_EQ(it.iov_offset, 10u);
    EXPECT_EQ(it.nr_segs, 3u);
}

TEST_F(IovIter, XarrayReadsFoliosFromAnUnalignedStart)
{
    for (size_t k = 0; k < sizeof(physmem); k++)
        physmem[k] = pattern(k);
    struct xarray xa;
    xa_init(&xa);
    // Index 3..4 is one two-page folio (pages 6 and 7); 2 and 5 single pages.
    __SetPageHead(&pages[6]);
    pages[7].flags = (pages[7].flags & ~0xffUL) | 1;
    set_compound_head(&pages[7], &pages[6]);
    ASSERT_EQ(xa_store(&xa, 2, &pages[2], GFP_KERNEL), nullptr);
    ASSERT_EQ(xa_store(&xa, 3, &pages[6], GFP_KERNEL), nullptr);
    ASSERT_EQ(xa_store(&xa, 4, &pages[6], GFP_KERNEL), nullptr);
    ASSERT_EQ(xa_store(&xa, 5, &pages[5], GFP_KERNEL), nullptr);

    std::vector<unsigned char> want;
    auto page_bytes = [&](int pg) { return std::vector<unsigned char>(physmem + pg * PAGE_SIZE, physmem + (pg + 1) * PAGE_SIZE); };
    for (int pg : { 2, 6, 7, 5 }) {
        auto b = page_bytes(pg);
        want.insert(want.end(), b.begin(), b.end());
    }
    loff_t start = 2 * PAGE_SIZE + 1000;
    size_t len = 3 * PAGE_SIZE;
    struct iov_iter it;
    iov_iter_xarray(&it, ITER_SOURCE, &xa, start, len);
    std::vector<unsigned char> got(len);
    EXPECT_EQ(_copy_from_iter(got.data(), 500, &it), 500u);
    EXPECT_EQ(_copy_from_iter(got.data() + 500, len, &it), len - 500);
    EXPECT_EQ(memcmp(got.data(), &want[1000], len), 0);
    EXPECT_EQ(it.iov_offset, len);
    EXPECT_EQ(it.count, 0u);
    xa_destroy(&xa);
    __ClearPageHead(&pages[6]);
    clear_compound_head(&pages[7]);
}

TEST_F(IovIter, DiscardCountsAndWrongDirectionLeavesTheIteratorAlone)
{
    struct iov_iter it;
    iov_iter_discard(&it, ITER_DEST, 100);
    auto src = source_bytes(150);
    EXPECT_EQ(_copy_to_iter(src.data(), 150, &it), 100u);
    EXPECT_EQ(it.count, 0u);

    unsigned char buf[8];
    struct kvec kv = { buf, sizeof(buf) };
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
    unsigned long warns = host_warn_count();
    EXPECT_EQ(_copy_from_iter(buf, 4, &it), 0u);
    EXPECT_EQ(_copy_from_iter(buf, 4, &it), 0u);
    EXPECT_EQ(host_warn_count(), warns + 1); // once per call site
    EXPECT_EQ(it.count, sizeof(buf));
    EXPECT_EQ(it.kvec, &kv);
}

TEST_F(IovIter, PageCopiesStepPageByPageAndRefuseRangesBeyondTheCompoundPage)
{
    for (size_t k = 0; k < sizeof(physmem); k++)
        physmem[k] = pattern(k);
    map_user(3 * PAGE_SIZE);
    __SetPageHead(&pages[0]);
    pages[1].flags = (pages[1].flags & ~0xffUL) | 2; // order 2: four pages
    for (int k = 1; k < 4; k++)
        set_compound_head(&pages[k], &pages[0]);

    struct iov_iter it;
    iov_iter_ubuf(&it, ITER_DEST, uaddr(0), 3 * PAGE_SIZE);
    // From the second page of the compound page, across two page ends.
    EXPECT_EQ(copy_page_to_iter(&pages[1], 100, 2 * PAGE_SIZE + 5, &it), 2 * PAGE_SIZE + 5);
    EXPECT_EQ(memcmp(user.data(), physmem + PAGE_SIZE + 100, 2 * PAGE_SIZE + 5), 0);

    unsigned long warns = host_warn_count();
    iov_iter_ubuf(&it, ITER_DEST, uaddr(0), 3 * PAGE_SIZE);
    EXPECT_EQ(copy_page_to_iter(&pages[2], PAGE_SIZE, 2 * PAGE_SIZE, &it), 0u); // runs past the fourth page
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(it.count, 3 * PAGE_SIZE);

    // Into a page from user memory that ends early: bytes past the fault
    // keep their old contents.
    memset(physmem + 8 * PAGE_SIZE, 0x5a, PAGE_SIZE);
    for (size_t k = 0; k < 3 * PAGE_SIZE; k++)
        user[k] = pattern(k + 1);
    host_user_unmap_all();
    map_user(1000);
    iov_iter_ubuf(&it, ITER_SOURCE, uaddr(900), 300);
    EXPECT_EQ(copy_page_from_iter_atomic(&pages[8], 10, 300, &it), 100u);
    EXPECT_EQ(memcmp(physmem + 8 * PAGE_SIZE + 10, &user[900], 100), 0);
    EXPECT_EQ(physmem[8 * PAGE_SIZE + 110], 0x5a);
    EXPECT_EQ(current->pagefault_disabled, 0);

    for (int k = 1; k < 4; k++)
        clear_compound_head(&pages[k]);
    __ClearPageHead(&pages[0]);
}

TEST_F(IovIter, ZeroAndNofaultCopyStopAtTheHole)
{
    map_user(PAGE_SIZE);
    memset(user.data(), 0x77, PAGE_SIZE);
    struct iovec iov[2] = { { uaddr(10), 20 }, { uaddr(PAGE_SIZE - 8), 16 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 2, 36);
    // A clear that faults counts as not done at all.
    EXPECT_EQ(iov_iter_zero(36, &it), 20u);
    EXPECT_EQ(user[9], 0x77);
    EXPECT_EQ(user[10], 0);
    EXPECT_EQ(user[29], 0);
    EXPECT_EQ(user[30], 0x77);
    EXPECT_EQ(it.__iov, &iov[1]);
    EXPECT_EQ(it.iov_offset, 0u);

    for (size_t k = 0; k < PAGE_SIZE; k++)
        physmem[k] = pattern(k);
    iov_iter_init(&it, ITER_DEST, iov, 2, 36);
    EXPECT_EQ(copy_page_to_iter_nofault(&pages[0], 0, 36, &it), 20u);
    EXPECT_EQ(memcmp(&user[10], physmem, 20), 0);
}

__wsum sum_of(const unsigned char *p, size_t n) { return csum_partial(p, (int)n, 0); }

TEST_F(IovIter, ChecksummingCopiesSumWhatTheyCopy)
{
    map_user(PAGE_SIZE);
    auto src = source_bytes(301);
    // Odd segment lengths put later segments at odd offsets of the sum.
    struct iovec iov[3] = { { uaddr(0), 3 }, { uaddr(100), 201 }, { uaddr(500), 97 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 3, 301);
    struct csum_state st = { 0, 0 };
    EXPECT_EQ(csum_and_copy_to_iter(src.data(), 301, &st, &it), 301u);
    EXPECT_EQ(st.off, 301u);
    EXPECT_EQ(csum_fold(st.csum), csum_fold(sum_of(src.data(), 301)));
    EXPECT_EQ(memcmp(&user[100], &src[3], 201), 0);

    // Read it back from the user segments.
    iov_iter_init(&it, ITER_SOURCE, iov, 3, 301);
    std::vector<unsigned char> back(301);
    __wsum sum = 0;
    EXPECT_EQ(csum_and_copy_from_iter(back.data(), 301, &sum, &it), 301u);
    EXPECT_EQ(back, src);
    EXPECT_EQ(csum_fold(sum), csum_fold(sum_of(src.data(), 301)));

    // A segment in the hole ends the copy and adds nothing.
    struct iovec bad[2] = { { uaddr(0), 3 }, { uaddr(PAGE_SIZE - 1), 10 } };
    iov_iter_init(&it, ITER_SOURCE, bad, 2, 13);
    sum = 0;
    EXPECT_EQ(csum_and_copy_from_iter(back.data(), 13, &sum, &it), 3u);
    EXPECT_EQ(csum_fold(sum), csum_fold(sum_of(src.data(), 3)));

    // A discarding destination only sums, continuing at an odd offset.
    iov_iter_discard(&it, ITER_DEST, 1000);
    st = { sum_of(src.data(), 5), 5 };
    EXPECT_EQ(csum_and_copy_to_iter(&src[5], 100, &st, &it), 100u);
    EXPECT_EQ(st.off, 105u);
    EXPECT_EQ(csum_fold(st.csum), csum_fold(sum_of(src.data(), 105)));
    EXPECT_EQ(it.count, 1000u);
}

TEST_F(IovIter, AlignmentQueriesAndSingleSegmentCount)
{
    struct iovec iov[3] = { { (void *)0x1000, 0x200 }, { (void *)0x2000, 0 }, { (void *)0x3004, 0x100 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_DEST, iov, 3, 0x300);
    EXPECT_EQ(iov_iter_alignment(&it), 0x1000UL | 0x200 | 0x3004 | 0x100);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0x3004UL | 0x1200);
    EXPECT_TRUE(iov_iter_is_aligned(&it, 3, 0xff));
    EXPECT_FALSE(iov_iter_is_aligned(&it, 7, 0));
    EXPECT_FALSE(iov_iter_is_aligned(&it, 3, 0x1ff));
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x200u);
    iov_iter_advance(&it, 0x1f0);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x10u);
    iov_iter_advance(&it, 0x10);
    EXPECT_EQ(it.__iov, &iov[2]); // the empty segment is passed over
    EXPECT_EQ(it.nr_segs, 1u);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 0x100u);

    iov_iter_ubuf(&it, ITER_DEST, (void *)0x5002, 0x40);
    EXPECT_EQ(iov_iter_alignment(&it), 0x5002UL | 0x40);
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0UL);
    struct kvec kv = { (void *)0x10, 8 };
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, 8);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(iov_iter_gap_alignment(&it), 0xffffffffUL);
    EXPECT_EQ(host_warn_count(), warns + 1);
}

TEST_F(IovIter, FaultInReportsTheBytesBeyondTheHole)
{
    map_user(PAGE_SIZE);
    struct iovec iov[2] = { { uaddr(100), 100 }, { uaddr(PAGE_SIZE - 50), 200 } };
    struct iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, iov, 2, 300);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 300), 150u);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 150), 0u);
    iov_iter_ubuf(&it, ITER_SOURCE, uaddr(PAGE_SIZE - 10), 30);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 40), 30u);
    struct kvec kv = { nullptr, 10 };
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10);
    EXPECT_EQ(fault_in_iov_iter_readable(&it, 10), 0u);
}

} // namespace
