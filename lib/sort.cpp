// Bottom-up heapsort. Positions are byte offsets, so the element size never
// enters a multiplication inside the loops.
#include <norix/sort.h>
#include <norix/compiler.h>

namespace {

// The built-in swaps move 32-bit words where the element size allows. The
// base must be word aligned for that too: this build does not let the
// compiler emit unaligned word accesses, so an unaligned array of
// word-sized elements takes the byte swap.
typedef u32 __attribute__((may_alias)) u32_alias;

void swap_words_32(void *a, void *b, size_t n)
{
    u32_alias *x = (u32_alias *)a, *y = (u32_alias *)b;
    for (n /= 4; n; n--, x++, y++) {
        u32 t = *x;
        *x = *y;
        *y = t;
    }
}

// 64-bit units as two 32-bit moves each.
void swap_words_64(void *a, void *b, size_t n)
{
    u32_alias *x = (u32_alias *)a, *y = (u32_alias *)b;
    for (n /= 8; n; n--, x += 2, y += 2) {
        u32 t0 = x[0], t1 = x[1];
        x[0] = y[0];
        x[1] = y[1];
        y[0] = t0;
        y[1] = t1;
    }
}

void swap_bytes(void *a, void *b, size_t n)
{
    char *x = (char *)a, *y = (char *)b;
    for (; n; n--, x++, y++) {
        char t = *x;
        *x = *y;
        *y = t;
    }
}

using builtin_swap = void (*)(void *, void *, size_t);

builtin_swap pick_swap(const void *base, size_t size)
{
    if ((unsigned long)base % 4 == 0) {
        if (size % 8 == 0)
            return swap_words_64;
        if (size % 4 == 0)
            return swap_words_32;
    }
    return swap_bytes;
}

// Parent of the element at offset i: (i / size - 1) / 2 * size without a
// division by size. lsbit is the lowest set bit of size.
inline size_t parent(size_t i, unsigned int lsbit, size_t size)
{
    i -= size;
    i -= size & -(i & lsbit);
    return i / 2;
}

template <typename Cmp, typename Swap>
void heapsort(char *base, size_t num, size_t size, Cmp cmp, Swap swap)
{
    size_t n = num * size, a = (num / 2) * size;
    const unsigned int lsbit = size & -size;

    if (!a)
        return;
    for (;;) {
        size_t b, c, d;

        if (a) {
            a -= size;  // building the heap: sift element a down
        } else {
            n -= size;  // sorting: move the maximum to the end
            if (!n)
                break;
            swap(base, base + n);
        }

        // Find the leaf where the sift would end, always taking the larger
        // child, then back up to where element a belongs.
        for (b = a; c = 2 * b + size, (d = c + size) < n;)
            b = cmp(base + c, base + d) >= 0 ? c : d;
        if (d == n)
            b = c;  // a last leaf without a sibling
        while (b != a && cmp(base + a, base + b) >= 0)
            b = parent(b, lsbit, size);
        // Rotate element a into place: one swap per level.
        c = b;
        while (b != a) {
            b = parent(b, lsbit, size);
            swap(base + b, base + c);
        }
    }
}

} // namespace

void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
            const void *priv)
{
    auto cmp = [=](const void *x, const void *y) { return cmp_func(x, y, priv); };
    if (swap_func) {
        heapsort((char *)base, num, size, cmp, [=](void *x, void *y) { swap_func(x, y, (int)size, priv); });
    } else {
        builtin_swap s = pick_swap(base, size);
        heapsort((char *)base, num, size, cmp, [=](void *x, void *y) { s(x, y, size); });
    }
}

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func)
{
    if (swap_func) {
        heapsort((char *)base, num, size, cmp_func, [=](void *x, void *y) { swap_func(x, y, (int)size); });
    } else {
        builtin_swap s = pick_swap(base, size);
        heapsort((char *)base, num, size, cmp_func, [=](void *x, void *y) { s(x, y, size); });
    }
}
