// Reed-Solomon encoding and decoding of 8-bit data symbols with 16-bit
// parity symbols: Berlekamp-Massey, Chien search and Forney's formula.
#include <norix/rslib.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/string.h>

// Exponent products reduced modulo nn in 64 bits: with 16-bit symbols they
// overflow an int.
static inline int rs_modnn64(const struct rs_codec *rs, s64 x)
{
    s64 r = x % rs->nn;
    return (int)(r < 0 ? r + rs->nn : r);
}

int encode_rs8(struct rs_control *rsc, u8 *data, int len, u16 *par, u16 invmsk)
{
    struct rs_codec *rs = rsc->codec;
    int i, j, pad;
    int nn = rs->nn;
    int nroots = rs->nroots;
    u16 *alpha_to = rs->alpha_to;
    u16 *index_of = rs->index_of;
    u16 *genpoly = rs->genpoly;
    u16 fb;
    u16 msk = (u16)nn;

    // The data must fit the block and leave room for the parity.
    pad = nn - nroots - len;
    if (pad < 0 || pad >= nn)
        return -ERANGE;

    for (i = 0; i < len; i++) {
        fb = index_of[((((u16)data[i]) ^ invmsk) & msk) ^ par[0]];
        if (fb != nn) {
            for (j = 1; j < nroots; j++)
                par[j] ^= alpha_to[rs_modnn(rs, fb + genpoly[nroots - j])];
        }
        memmove(&par[0], &par[1], sizeof(u16) * (nroots - 1));
        if (fb != nn)
            par[nroots - 1] = alpha_to[rs_modnn(rs, fb + genpoly[0])];
        else
            par[nroots - 1] = 0;
    }
    return 0;
}

int decode_rs8(struct rs_control *rsc, u8 *data, u16 *par, int len, u16 *s, int no_eras, int *eras_pos,
               u16 invmsk, u16 *corr)
{
    struct rs_codec *rs = rsc->codec;
    int deg_lambda, el, deg_omega;
    int i, j, r, k, pad;
    int nn = rs->nn;
    int nroots = rs->nroots;
    int fcr = rs->fcr;
    int prim = rs->prim;
    int iprim = rs->iprim;
    u16 *alpha_to = rs->alpha_to;
    u16 *index_of = rs->index_of;
    u16 u, q, tmp, num1, num2, den, discr_r, syn_error;
    u16 msk = (u16)nn;
    int count = 0;
    int num_corrected;
    const int A0 = nn;

    // Private work areas, one set per control structure.
    u16 *lambda = rsc->buffers;
    u16 *syn = lambda + (nroots + 1);
    u16 *b = syn + (nroots + 1);
    u16 *t = b + (nroots + 1);
    u16 *omega = t + (nroots + 1);
    u16 *root = omega + (nroots + 1);
    u16 *reg = root + (nroots + 1);
    u16 *loc = reg + (nroots + 1);

    pad = nn - nroots - len;
    BUG_ON(pad < 0 || pad >= nn - nroots);
    // The locator has room for nroots erasures; more could not be
    // corrected anyway and would overrun the work area.
    if (no_eras < 0 || no_eras > nroots)
        return -EBADMSG;

    // Syndromes: the received word evaluated at the generator's roots.
    if (s != nullptr) {
        for (i = 0; i < nroots; i++) {
            if (s[i] != A0)
                break;
        }
        if (i == nroots)
            return 0;
        for (i = 0; i < nroots; i++)
            syn[i] = s[i];
        syn_error = 1;
    } else {
        for (i = 0; i < nroots; i++)
            syn[i] = (((u16)data[0]) ^ invmsk) & msk;

        for (j = 1; j < len; j++) {
            for (i = 0; i < nroots; i++) {
                if (syn[i] == 0)
                    syn[i] = (((u16)data[j]) ^ invmsk) & msk;
                else
                    syn[i] = ((((u16)data[j]) ^ invmsk) & msk) ^
                             alpha_to[rs_modnn(rs, index_of[syn[i]] + rs_modnn64(rs, (s64)(fcr + i) * prim))];
            }
        }
        for (j = 0; j < nroots; j++) {
            for (i = 0; i < nroots; i++) {
                if (syn[i] == 0)
                    syn[i] = ((u16)par[j]) & msk;
                else
                    syn[i] = (((u16)par[j]) & msk) ^ alpha_to[rs_modnn(rs, index_of[syn[i]] + rs_modnn64(rs, (s64)(fcr + i) * prim))];
            }
        }

        // Index form; all zero means a codeword.
        syn_error = 0;
        for (i = 0; i < nroots; i++) {
            syn_error |= syn[i];
            syn[i] = index_of[syn[i]];
        }
        if (!syn_error)
            return 0;
    }

    // Erasure locator from the known erasure positions.
    memset(&lambda[1], 0, nroots * sizeof(lambda[0]));
    lambda[0] = 1;
    if (no_eras > 0) {
        lambda[1] = alpha_to[rs_modnn64(rs, (s64)prim * (nn - 1 - (eras_pos[0] + pad)))];
        for (i = 1; i < no_eras; i++) {
            u = rs_modnn64(rs, (s64)prim * (nn - 1 - (eras_pos[i] + pad)));
            for (j = i + 1; j > 0; j--) {
                tmp = index_of[lambda[j - 1]];
                if (tmp != A0)
                    lambda[j] ^= alpha_to[rs_modnn(rs, u + tmp)];
            }
        }
    }
    for (i = 0; i < nroots + 1; i++)
        b[i] = index_of[lambda[i]];

    // Berlekamp-Massey: the error+erasure locator polynomial.
    r = no_eras;
    el = no_eras;
    while (++r <= nroots) {
        discr_r = 0;
        for (i = 0; i < r; i++) {
            if ((lambda[i] != 0) && (syn[r - i - 1] != A0))
                discr_r ^= alpha_to[rs_modnn(rs, index_of[lambda[i]] + syn[r - i - 1])];
        }
        discr_r = index_of[discr_r];
        if (discr_r == A0) {
            // B(x) <- x*B(x)
            memmove(&b[1], b, nroots * sizeof(b[0]));
            b[0] = A0;
        } else {
            // T(x) <- lambda(x) - discr_r*x*b(x)
            t[0] = lambda[0];
            for (i = 0; i < nroots; i++) {
                if (b[i] != A0)
                    t[i + 1] = lambda[i + 1] ^ alpha_to[rs_modnn(rs, discr_r + b[i])];
                else
                    t[i + 1] = lambda[i + 1];
            }
            if (2 * el <= r + no_eras - 1) {
                el = r + no_eras - el;
                // B(x) <- inv(discr_r) * lambda(x)
                for (i = 0; i <= nroots; i++)
                    b[i] = (lambda[i] == 0) ? A0 : rs_modnn(rs, index_of[lambda[i]] - discr_r + nn);
            } else {
                memmove(&b[1], b, nroots * sizeof(b[0]));
                b[0] = A0;
            }
            memcpy(lambda, t, (nroots + 1) * sizeof(t[0]));
        }
    }

    deg_lambda = 0;
    for (i = 0; i < nroots + 1; i++) {
        lambda[i] = index_of[lambda[i]];
        if (lambda[i] != A0)
            deg_lambda = i;
    }
    if (deg_lambda == 0)
        return -EBADMSG; // a non-zero syndrome with no locator

    // Chien search for the locator's roots.
    memcpy(&reg[1], &lambda[1], nroots * sizeof(reg[0]));
    count = 0;
    for (i = 1, k = iprim - 1; i <= nn; i++, k = rs_modnn(rs, k + iprim)) {
        q = 1; // lambda[0] is always 0 in index form
        for (j = deg_lambda; j > 0; j--) {
            if (reg[j] != A0) {
                reg[j] = rs_modnn(rs, reg[j] + j);
                q ^= alpha_to[reg[j]];
            }
        }
        if (q != 0)
            continue;
        if (k < pad)
            return -EBADMSG; // a location in the shortened, virtual part
        root[count] = i;
        loc[count] = k;
        if (++count == deg_lambda)
            break;
    }
    if (deg_lambda != count)
        return -EBADMSG; // more errors than the code can locate

    // Evaluator omega(x) = s(x)*lambda(x) mod x**nroots, in index form.
    deg_omega = deg_lambda - 1;
    for (i = 0; i <= deg_omega; i++) {
        tmp = 0;
        for (j = i; j >= 0; j--) {
            if ((syn[i - j] != A0) && (lambda[j] != A0))
                tmp ^= alpha_to[rs_modnn(rs, syn[i - j] + lambda[j])];
        }
        omega[i] = index_of[tmp];
    }

    // Forney: error values, kept in b[] (reused) by root.
    num_corrected = 0;
    for (j = count - 1; j >= 0; j--) {
        num1 = 0;
        for (i = deg_omega; i >= 0; i--) {
            if (omega[i] != A0)
                num1 ^= alpha_to[rs_modnn64(rs, omega[i] + (s64)i * root[j])];
        }
        if (num1 == 0) {
            b[j] = 0;
            continue;
        }
        num2 = alpha_to[rs_modnn64(rs, (s64)root[j] * (fcr - 1))];
        den = 0;
        // The formal derivative: odd terms only.
        for (i = min(deg_lambda, nroots - 1) & ~1; i >= 0; i -= 2) {
            if (lambda[i + 1] != A0)
                den ^= alpha_to[rs_modnn64(rs, lambda[i + 1] + (s64)i * root[j])];
        }
        b[j] = alpha_to[rs_modnn(rs, index_of[num1] + index_of[num2] + nn - index_of[den])];
        num_corrected++;
    }

    // Check the correction pattern reproduces the received syndromes; a
    // mismatch means the block was beyond repair.
    for (i = 0; i < nroots; i++) {
        tmp = 0;
        for (j = 0; j < count; j++) {
            if (b[j] == 0)
                continue;
            k = rs_modnn64(rs, rs_modnn64(rs, (s64)(fcr + i) * prim) * (s64)(nn - loc[j] - 1));
            tmp ^= alpha_to[rs_modnn(rs, index_of[b[j]] + k)];
        }
        if (tmp != alpha_to[syn[i]])
            return -EBADMSG;
    }

    if (eras_pos != nullptr && corr != nullptr) {
        // Report the corrections; the data stays as it is.
        for (i = 0, j = 0; j < count; j++) {
            if (b[j] == 0)
                continue;
            corr[i] = b[j];
            eras_pos[i++] = loc[j] - pad;
        }
    } else if (data != nullptr && par != nullptr) {
        for (j = 0; j < count; j++) {
            if (b[j] == 0)
                continue;
            if (loc[j] < (nn - nroots))
                data[loc[j] - pad] ^= b[j];
            else
                par[loc[j] - pad - len] ^= b[j];
        }
    }
    return num_corrected;
}
