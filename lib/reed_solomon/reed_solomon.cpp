// Reed-Solomon codec construction and sharing.
//
// The codec list is guarded by a mutex held only for list walks and counts:
// tables are allocated and freed outside it, and a codec built meanwhile by
// another caller with the same parameters wins the insertion.
#include <norix/rslib.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/mutex.h>

static LIST_HEAD(codec_list);
static DEFINE_MUTEX(rslistlock);

enum { RS_DECODE_LAMBDA, RS_DECODE_SYN, RS_DECODE_B, RS_DECODE_T, RS_DECODE_OMEGA, RS_DECODE_ROOT,
       RS_DECODE_REG, RS_DECODE_LOC, RS_DECODE_NUM_BUFFERS };

static void codec_free(struct rs_codec *rs)
{
    kfree(rs->alpha_to);
    kfree(rs->index_of);
    kfree(rs->genpoly);
    kfree(rs);
}

// Every non-zero element's order divides nn, so the walk always closes
// after nn steps, even for an irreducible polynomial that is not primitive.
// Such a field (or a generator function that repeats) shows itself by
// reaching zero or alpha**0 before all nn elements were visited; its tables
// would have holes and decode wrongly.
static bool early_cycle(const struct rs_codec *rs, int i, int sr)
{
    return sr == 0 || (sr > rs->nn) || (i < rs->nn - 1 && sr == rs->alpha_to[0]);
}

static struct rs_codec *codec_init(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim, int nroots,
                                   gfp_t gfp)
{
    int i, j, sr, root, iprim;
    struct rs_codec *rs = static_cast<struct rs_codec *>(kzalloc(sizeof(*rs), gfp));
    if (!rs)
        return nullptr;

    INIT_LIST_HEAD(&rs->list);
    rs->mm = symsize;
    rs->nn = (1 << symsize) - 1;
    rs->fcr = fcr;
    rs->prim = prim;
    rs->nroots = nroots;
    rs->gfpoly = gfpoly;
    rs->gffunc = gffunc;

    rs->alpha_to = static_cast<u16 *>(kmalloc(sizeof(u16) * (rs->nn + 1), gfp));
    rs->index_of = static_cast<u16 *>(kmalloc(sizeof(u16) * (rs->nn + 1), gfp));
    rs->genpoly = static_cast<u16 *>(kmalloc(sizeof(u16) * (rs->nroots + 1), gfp));
    if (!rs->alpha_to || !rs->index_of || !rs->genpoly)
        goto err;

    rs->index_of[0] = rs->nn; // log(zero) = -inf
    rs->alpha_to[rs->nn] = 0; // alpha**-inf = 0
    if (gfpoly) {
        sr = 1;
        for (i = 0; i < rs->nn; i++) {
            rs->index_of[sr] = i;
            rs->alpha_to[i] = sr;
            sr <<= 1;
            if (sr & (1 << symsize))
                sr ^= gfpoly;
            sr &= rs->nn;
            if (early_cycle(rs, i, sr))
                goto err;
        }
    } else {
        sr = gffunc(0);
        for (i = 0; i < rs->nn; i++) {
            rs->index_of[sr] = i;
            rs->alpha_to[i] = sr;
            sr = gffunc(sr);
            if (early_cycle(rs, i, sr))
                goto err;
        }
    }
    // A primitive generator cycles back to alpha**0 after nn steps.
    if (sr != rs->alpha_to[0])
        goto err;

    for (iprim = 1; (iprim % prim) != 0; iprim += rs->nn)
        ;
    rs->iprim = iprim / prim;

    rs->genpoly[0] = 1;
    for (i = 0, root = fcr * prim; i < nroots; i++, root += prim) {
        rs->genpoly[i + 1] = 1;
        for (j = i; j > 0; j--) {
            if (rs->genpoly[j] != 0)
                rs->genpoly[j] = rs->genpoly[j - 1] ^ rs->alpha_to[rs_modnn(rs, rs->index_of[rs->genpoly[j]] + root)];
            else
                rs->genpoly[j] = rs->genpoly[j - 1];
        }
        rs->genpoly[0] = rs->alpha_to[rs_modnn(rs, rs->index_of[rs->genpoly[0]] + root)];
    }
    for (i = 0; i <= nroots; i++)
        rs->genpoly[i] = rs->index_of[rs->genpoly[i]];

    rs->users = 1;
    return rs;

err:
    codec_free(rs);
    return nullptr;
}

static struct rs_codec *find_codec(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim, int nroots)
{
    struct rs_codec *cd;
    list_for_each_entry(cd, &codec_list, list) {
        if (symsize == cd->mm && gfpoly == cd->gfpoly && gffunc == cd->gffunc && fcr == cd->fcr &&
            prim == cd->prim && nroots == cd->nroots)
            return cd;
    }
    return nullptr;
}

static struct rs_control *init_rs_internal(int symsize, int gfpoly, int (*gffunc)(int), int fcr, int prim,
                                           int nroots, gfp_t gfp)
{
    struct rs_control *rs;
    struct rs_codec *cd, *fresh;
    unsigned int bsize;

    if (symsize < 1 || symsize > 16)
        return nullptr;
    if (fcr < 0 || fcr >= (1 << symsize))
        return nullptr;
    if (prim <= 0 || prim >= (1 << symsize))
        return nullptr;
    if (nroots < 0 || nroots >= (1 << symsize))
        return nullptr;

    bsize = sizeof(u16) * (nroots + 1) * RS_DECODE_NUM_BUFFERS;
    rs = static_cast<struct rs_control *>(kzalloc(sizeof(*rs) + bsize, gfp));
    if (!rs)
        return nullptr;

    mutex_lock(&rslistlock);
    cd = find_codec(symsize, gfpoly, gffunc, fcr, prim, nroots);
    if (cd)
        cd->users++;
    mutex_unlock(&rslistlock);
    if (cd) {
        rs->codec = cd;
        return rs;
    }

    fresh = codec_init(symsize, gfpoly, gffunc, fcr, prim, nroots, gfp);
    if (!fresh) {
        kfree(rs);
        return nullptr;
    }
    mutex_lock(&rslistlock);
    cd = find_codec(symsize, gfpoly, gffunc, fcr, prim, nroots);
    if (cd)
        cd->users++;
    else
        list_add(&fresh->list, &codec_list);
    mutex_unlock(&rslistlock);
    if (cd)
        codec_free(fresh);
    rs->codec = cd ? cd : fresh;
    return rs;
}

struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp)
{
    return init_rs_internal(symsize, gfpoly, nullptr, fcr, prim, nroots, gfp);
}

struct rs_control *init_rs_non_canonical(int symsize, int (*gffunc)(int), int fcr, int prim, int nroots)
{
    return init_rs_internal(symsize, 0, gffunc, fcr, prim, nroots, GFP_KERNEL);
}

void free_rs(struct rs_control *rs)
{
    struct rs_codec *cd;
    bool last;

    if (!rs)
        return;
    cd = rs->codec;
    mutex_lock(&rslistlock);
    last = --cd->users == 0;
    if (last)
        list_del(&cd->list);
    mutex_unlock(&rslistlock);
    if (last)
        codec_free(cd);
    kfree(rs);
}
