#pragma once
// Reed-Solomon codec over GF(2^m), m up to 16, with erasure support. Codecs
// with equal parameters are shared; each user gets its own control
// structure with private decoder buffers.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/gfp_types.h>

struct rs_codec {
    int mm;            // bits per symbol
    int nn;            // symbols per block, 2^mm - 1
    u16 *alpha_to;     // power of alpha -> field element
    u16 *index_of;     // field element -> power; index_of[0] is nn (zero)
    u16 *genpoly;      // generator polynomial, index form
    int nroots;        // parity symbols
    int fcr;           // first consecutive root, index form
    int prim;          // primitive element, index form
    int iprim;         // prim-th root of 1, index form
    int gfpoly;        // field generator polynomial, 0 with gffunc
    int (*gffunc)(int);
    int users;
    struct list_head list;
};

struct rs_control {
    struct rs_codec *codec;
    // lambda, syndromes, B, T, omega, roots, register, locations:
    // nroots + 1 entries each.
    u16 buffers[];
};

int encode_rs8(struct rs_control *rs, u8 *data, int len, u16 *par, u16 invmsk);
int decode_rs8(struct rs_control *rs, u8 *data, u16 *par, int len, u16 *s, int no_eras, int *eras_pos,
               u16 invmsk, u16 *corr);

struct rs_control *init_rs_gfp(int symsize, int gfpoly, int fcr, int prim, int nroots, gfp_t gfp);

static inline struct rs_control *init_rs(int symsize, int gfpoly, int fcr, int prim, int nroots)
{
    return init_rs_gfp(symsize, gfpoly, fcr, prim, nroots, GFP_KERNEL);
}

struct rs_control *init_rs_non_canonical(int symsize, int (*func)(int), int fcr, int prim, int nroots);
void free_rs(struct rs_control *rs);

// x modulo nn without a division.
static inline int rs_modnn(struct rs_codec *rs, int x)
{
    while (x >= rs->nn) {
        x -= rs->nn;
        x = (x >> rs->mm) + (x & rs->nn);
    }
    return x;
}
