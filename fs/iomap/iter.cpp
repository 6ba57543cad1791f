// The iterator every iomap operation loops over: it hands the previous
// mapping back to the file system, advances by what the step consumed and
// asks for the next mapping.
#include <norix/iomap.h>
#include <norix/fs.h>
#include <norix/string.h>
#include <norix/bug.h>

static int iomap_iter_advance(struct iomap_iter *iter)
{
    bool stale = iter->iomap.flags & IOMAP_F_STALE;

    if (iter->iomap.length) {
        if (iter->processed < 0)
            return (int)iter->processed;
        // A step that did nothing ends the operation, unless it found the
        // mapping stale and wants the same position mapped again.
        if (!iter->processed && !stale)
            return 0;
        if (WARN_ON_ONCE((u64)iter->processed > iomap_length(iter)))
            return -EIO;
        iter->pos += iter->processed;
        iter->len -= (u64)iter->processed;
        if (!iter->len)
            return 0;
    }
    iter->processed = 0;
    memset(&iter->iomap, 0, sizeof(iter->iomap));
    memset(&iter->srcmap, 0, sizeof(iter->srcmap));
    return 1;
}

// A file system must return a non-empty mapping that contains pos; the
// iteration goes on after the warning so that the fault shows, not hangs.
static void iomap_iter_done(struct iomap_iter *iter)
{
    WARN_ON_ONCE(iter->iomap.offset > iter->pos);
    WARN_ON_ONCE(iter->iomap.length == 0);
    WARN_ON_ONCE(iter->iomap.offset + (loff_t)iter->iomap.length <= iter->pos);
    WARN_ON_ONCE(iter->iomap.flags & IOMAP_F_STALE);
}

int iomap_iter(struct iomap_iter *iter, const struct iomap_ops *ops)
{
    int ret;

    if (iter->iomap.length && ops->iomap_end) {
        ret = ops->iomap_end(iter->inode, iter->pos, (loff_t)iomap_length(iter),
                             iter->processed > 0 ? (ssize_t)iter->processed : 0, iter->flags, &iter->iomap);
        if (ret < 0 && !iter->processed)
            return ret;
    }

    ret = iomap_iter_advance(iter);
    if (ret <= 0)
        return ret;

    ret = ops->iomap_begin(iter->inode, iter->pos, (loff_t)iter->len, iter->flags, &iter->iomap, &iter->srcmap);
    if (ret < 0)
        return ret;
    iomap_iter_done(iter);
    return 1;
}
