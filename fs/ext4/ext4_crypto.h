#pragma once
// The hash transform calls ext4 and its journal make for crc32c.
#include <norix/types.h>

struct crypto_shash;
struct shash_desc {
    struct crypto_shash *tfm;
    u32 ctx[1]; // crc32c's running value
};
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
void crypto_free_shash(struct crypto_shash *tfm);
