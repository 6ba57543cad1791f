// Copying into an iterator while hashing what was copied, for receivers
// that check a digest over exactly the bytes the caller got.
#include <norix/uio.h>
#include <norix/scatterlist.h>
#include <norix/crypto/hash.h>

size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i)
{
    auto *hash = static_cast<struct ahash_request *>(hashp);
    struct scatterlist sg;

    size_t copied = copy_to_iter(addr, bytes, i);
    sg_init_one(&sg, addr, copied);
    ahash_request_set_crypt(hash, &sg, nullptr, copied);
    // A hash that fails leaves its own state; the copy stands.
    crypto_ahash_update(hash);
    return copied;
}
