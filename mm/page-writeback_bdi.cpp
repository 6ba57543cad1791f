// A device's reserved and maximum share of the dirty threshold, as a ratio
// or in bytes, and its strict-limit switch.
#include <norix/backing-dev.h>
#include <norix/writeback.h>
#include <norix/math64.h>
#include <asm/page.h>

// The sum of every device's minimum ratio, always below 100%.
unsigned int bdi_min_ratio;

static constexpr unsigned int ratio_full = 100 * BDI_RATIO_SCALE;

static int __bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;

    if (min_ratio > ratio_full)
        return -EINVAL;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else if (min_ratio < bdi->min_ratio) {
        bdi_min_ratio -= bdi->min_ratio - min_ratio;
        bdi->min_ratio = min_ratio;
    } else {
        unsigned int delta = min_ratio - bdi->min_ratio;
        if (bdi_min_ratio + delta < ratio_full) {
            bdi_min_ratio += delta;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

static int __bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    int ret = 0;

    if (max_ratio > ratio_full)
        return -EINVAL;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = (unsigned int)((u64)FPROP_FRAC_BASE * max_ratio / ratio_full);
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_set_min_ratio_no_scale(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    return __bdi_set_min_ratio(bdi, min_ratio);
}

int bdi_set_max_ratio_no_scale(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    return __bdi_set_max_ratio(bdi, max_ratio);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    if (min_ratio > 100)
        return -EINVAL;
    return __bdi_set_min_ratio(bdi, min_ratio * BDI_RATIO_SCALE);
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    return __bdi_set_max_ratio(bdi, max_ratio * BDI_RATIO_SCALE);
}

static unsigned long current_dirty_thresh(void)
{
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    return dirty;
}

static u64 bdi_get_bytes(unsigned int ratio)
{
    u64 bytes = (u64)current_dirty_thresh() * PAGE_SIZE * ratio;
    return div_u64(bytes, ratio_full);
}

u64 bdi_get_min_bytes(struct backing_dev_info *bdi) { return bdi_get_bytes(bdi->min_ratio); }
u64 bdi_get_max_bytes(struct backing_dev_info *bdi) { return bdi_get_bytes(bdi->max_ratio); }

// Bytes to millionths of the current threshold; more than the dirtyable
// memory cannot be a share of it.
static int bdi_ratio_from_pages(u64 bytes, unsigned int *ratio)
{
    u64 pages = bytes >> PAGE_SHIFT;
    if (pages > global_dirtyable_memory())
        return -EINVAL;
    unsigned long thresh = current_dirty_thresh();
    u64 r = thresh ? div64_u64(pages * ratio_full, thresh) : ratio_full + 1;
    *ratio = r > ratio_full ? ratio_full + 1 : (unsigned int)r;
    return 0;
}

int bdi_set_min_bytes(struct backing_dev_info *bdi, u64 min_bytes)
{
    unsigned int ratio;
    int ret = bdi_ratio_from_pages(min_bytes, &ratio);
    return ret ? ret : __bdi_set_min_ratio(bdi, ratio);
}

int bdi_set_max_bytes(struct backing_dev_info *bdi, u64 max_bytes)
{
    unsigned int ratio;
    int ret = bdi_ratio_from_pages(max_bytes, &ratio);
    return ret ? ret : __bdi_set_max_ratio(bdi, ratio);
}

int bdi_set_strict_limit(struct backing_dev_info *bdi, unsigned int strict_limit)
{
    if (strict_limit > 1)
        return -EINVAL;
    spin_lock_bh(&bdi_lock);
    if (strict_limit)
        bdi->capabilities |= BDI_CAP_STRICT_LIMIT;
    else
        bdi->capabilities &= ~BDI_CAP_STRICT_LIMIT;
    spin_unlock_bh(&bdi_lock);
    return 0;
}
