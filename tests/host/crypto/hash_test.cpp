// The crypto API's hashes and HMAC against openssl on the host, and the
// registry's rules: lookups by generic and driver name, priorities, name
// conflicts, on-demand instances built by the crypto manager, keys, state
// export, and the asynchronous interface over a scatterlist.
#include <norix/crypto/hash.h>
#include <norix/uio.h>
#include <norix/scatterlist.h>
#include <norix/sched.h>
#include <norix/mm.h>
#include <norix/gfp.h>
#include "../slab/fake_pages.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int crc32c_mod_init(void);
int hmac_module_init(void);
int cryptomgr_init(void);

// The crypto manager's probe runs at once in the caller: the larval is
// settled before the lookup waits on it.
static struct task_struct probe_task;
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    threadfn(data);
    return &probe_task;
}

namespace {

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Digest of data by "openssl dgst" with the given extra options.
std::string openssl(const std::string &args, const std::vector<u8> &data)
{
    char path[] = "/tmp/norix-hash-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    std::string cmd = "openssl dgst " + args + " -r " + path + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    if (!fgets(buf, sizeof(buf), p))
        buf[0] = 0;
    pclose(p);
    unlink(path);
    std::string out = buf;
    return out.substr(0, out.find(' '));
}

std::vector<u8> bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = rng();
    return v;
}

std::string digest(const char *alg, const std::vector<u8> &data, const std::vector<u8> *key = nullptr)
{
    struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
    EXPECT_FALSE(IS_ERR(tfm)) << alg << " " << PTR_ERR(tfm);
    if (IS_ERR(tfm))
        return "";
    if (key)
        EXPECT_EQ(crypto_shash_setkey(tfm, key->data(), key->size()), 0);
    u8 out[HASH_MAX_DIGESTSIZE];
    static const u8 none[1] = {};
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, data.empty() ? none : data.data(), data.size(), out), 0);
    std::string s = hex(out, crypto_shash_digestsize(tfm));
    crypto_free_shash(tfm);
    return s;
}

class Hash : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (done)
            return;
        done = true;
        fake_pages_init();
        ASSERT_EQ(cryptomgr_init(), 0);
        ASSERT_EQ(md5_mod_init(), 0);
        ASSERT_EQ(sha1_generic_mod_init(), 0);
        ASSERT_EQ(sha256_generic_mod_init(), 0);
        ASSERT_EQ(crc32c_mod_init(), 0);
        ASSERT_EQ(hmac_module_init(), 0);
    }
};

// Lengths around the one- and two-block padding limits, and long input.
const size_t kLengths[] = {0, 3, 55, 56, 63, 64, 65, 119, 1000, 4099};

TEST_F(Hash, DigestsMatchOpenssl)
{
    const char *algs[][2] = {{"md5", "-md5"}, {"sha1", "-sha1"}, {"sha224", "-sha224"}, {"sha256", "-sha256"}};
    for (auto &a : algs)
        for (size_t len : kLengths) {
            auto data = bytes(len, len);
            EXPECT_EQ(digest(a[0], data), openssl(a[1], data)) << a[0] << " " << len;
        }
    EXPECT_EQ(digest("sha256", {'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Hash, HmacMatchesOpenssl)
{
    // Block size exactly, one byte more (hashed first), empty and short.
    const size_t key_lengths[] = {0, 20, 64, 65, 131};
    const char *algs[][2] = {{"hmac(sha256)", "sha256"}, {"hmac(sha1)", "sha1"}, {"hmac(md5)", "md5"}};
    for (auto &a : algs)
        for (size_t kl : key_lengths) {
            auto key = bytes(kl, 100 + kl);
            auto data = bytes(200, kl);
            std::string keyopt = kl ? "-mac HMAC -macopt hexkey:" + hex(key.data(), key.size()) : "-hmac ''";
            std::string want = openssl("-" + std::string(a[1]) + " " + keyopt, data);
            EXPECT_EQ(digest(a[0], data, &key), want) << a[0] << " key " << kl;
        }
}

TEST_F(Hash, Crc32c)
{
    std::vector<u8> check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(digest("crc32c", check), "839206e3");
    // The key is the starting value, read little-endian.
    std::vector<u8> key = {0, 0, 0, 0};
    struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_shash_setkey(tfm, key.data(), 3), -EINVAL);
    // Its key is optional: a failed setkey leaves it usable.
    u8 out[4];
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, check.data(), check.size(), out), 0);
    crypto_free_shash(tfm);
}

TEST_F(Hash, HmacNeedsKeyAndRefusesUnsuitableHashes)
{
    struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "hmac(sha256-generic)");
    u8 out[32];
    EXPECT_EQ(crypto_shash_tfm_digest(tfm, out, 1, out), -ENOKEY);
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);
    crypto_free_shash(tfm);

    // CRC32C's block size is below its digest size.
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(crc32c)", 0, 0)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(nosuch)", 0, 0)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("nosuch", 0, 0)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(sha256", 0, 0)), -ENOENT);
}

TEST_F(Hash, ExportImportContinuesAcrossTransforms)
{
    auto key = bytes(32, 7);
    auto data = bytes(300, 8);
    struct crypto_shash *a = crypto_alloc_shash("hmac(sha1)", 0, 0);
    struct crypto_shash *b = crypto_alloc_shash("hmac(sha1)", 0, 0);
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_EQ(crypto_shash_setkey(a, key.data(), key.size()), 0);
    ASSERT_EQ(crypto_shash_setkey(b, key.data(), key.size()), 0);

    SHASH_DESC_ON_STACK(da, a);
    SHASH_DESC_ON_STACK(db, b);
    da->tfm = a;
    db->tfm = b;
    u8 state[HASH_MAX_STATESIZE], out[20], whole[20];
    ASSERT_EQ(crypto_shash_init(da), 0);
    ASSERT_EQ(crypto_shash_update(da, data.data(), 100), 0);
    ASSERT_EQ(crypto_shash_export(da, state), 0);
    ASSERT_EQ(crypto_shash_import(db, state), 0);
    ASSERT_EQ(crypto_shash_finup(db, data.data() + 100, 200, out), 0);
    ASSERT_EQ(crypto_shash_tfm_digest(a, data.data(), data.size(), whole), 0);
    EXPECT_EQ(hex(out, 20), hex(whole, 20));
    crypto_free_shash(a);
    crypto_free_shash(b);
}

// A test-only entry over the library CRC with an alignment mask of 3 and a
// chosen priority.
struct shash_alg make_alg(const char *name, const char *driver, int prio, unsigned alignmask)
{
    struct shash_alg alg = {};
    alg.init = [](struct shash_desc *d) {
        *static_cast<u32 *>(shash_desc_ctx(d)) = 0;
        return 0;
    };
    alg.update = [](struct shash_desc *d, const u8 *p, unsigned int n) {
        EXPECT_EQ(reinterpret_cast<unsigned long>(p) & crypto_shash_alignmask(d->tfm), 0u);
        u32 *s = static_cast<u32 *>(shash_desc_ctx(d));
        for (unsigned i = 0; i < n; i++)
            *s = *s * 31 + p[i];
        return 0;
    };
    alg.final = [](struct shash_desc *d, u8 *out) {
        memcpy(out, shash_desc_ctx(d), 4);
        return 0;
    };
    alg.descsize = 4;
    alg.digestsize = 4;
    alg.base.cra_blocksize = 1;
    alg.base.cra_priority = prio;
    alg.base.cra_alignmask = alignmask;
    strcpy(alg.base.cra_name, name);
    strcpy(alg.base.cra_driver_name, driver);
    return alg;
}

TEST_F(Hash, RegistryRules)
{
    static struct shash_alg low = make_alg("toyhash", "toyhash-low", 50, 3);
    static struct shash_alg high = make_alg("toyhash", "toyhash-high", 150, 3);
    static struct shash_alg clash = make_alg("toyhash-low", "toyhash-other", 10, 0);
    static struct shash_alg dup = make_alg("other", "toyhash-high", 10, 0);
    static struct shash_alg bad = make_alg("bad", "bad-drv", 10, 5);
    ASSERT_EQ(crypto_register_shash(&low), 0);
    ASSERT_EQ(crypto_register_shash(&high), 0);
    EXPECT_EQ(crypto_register_shash(&clash), -EEXIST);
    EXPECT_EQ(crypto_register_shash(&dup), -EEXIST);
    EXPECT_EQ(crypto_register_shash(&bad), -EINVAL);

    struct crypto_shash *t = crypto_alloc_shash("toyhash", 0, 0);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(t)), "toyhash-high");
    // Unkeyed: a clone is the same transform with one more reference.
    EXPECT_EQ(crypto_clone_shash(t), t);
    crypto_free_shash(t);
    crypto_free_shash(t);

    t = crypto_alloc_shash("toyhash-low", 0, 0);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(t)), "toyhash-low");
    // Misaligned input is bounced; the digest does not change.
    alignas(8) u8 buf[40];
    for (int i = 0; i < 40; i++)
        buf[i] = i * 7;
    u8 d1[4], d2[4];
    ASSERT_EQ(crypto_shash_tfm_digest(t, buf + 4, 20, d1), 0);
    memmove(buf + 1, buf + 4, 20);
    ASSERT_EQ(crypto_shash_tfm_digest(t, buf + 1, 20, d2), 0);
    EXPECT_EQ(hex(d1, 4), hex(d2, 4));
    crypto_free_shash(t);

    crypto_unregister_shash(&high);
    t = crypto_alloc_shash("toyhash", 0, 0);
    ASSERT_FALSE(IS_ERR(t));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(t)), "toyhash-low");
    crypto_free_shash(t);
    crypto_unregister_shash(&low);
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("toyhash", 0, 0)), -ENOENT);

    // An internal entry is found only by callers that ask for it.
    static struct shash_alg hidden = make_alg("hiddenhash", "hiddenhash-drv", 10, 0);
    hidden.base.cra_flags = CRYPTO_ALG_INTERNAL;
    ASSERT_EQ(crypto_register_shash(&hidden), 0);
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hiddenhash", 0, 0)), -ENOENT);
    t = crypto_alloc_shash("hiddenhash", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
    EXPECT_FALSE(IS_ERR(t));
    crypto_free_shash(t);
    crypto_unregister_shash(&hidden);
}

TEST_F(Hash, AsyncInterfaceWalksScatterlists)
{
    struct crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    ASSERT_NE(req, nullptr);

    // Two entries, the first starting 3 bytes before a page boundary.
    struct page *pages = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(pages, nullptr);
    u8 *mem = static_cast<u8 *>(page_address(pages));
    auto data = bytes(3 * PAGE_SIZE, 5);
    memcpy(mem, data.data(), data.size());
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], mem + PAGE_SIZE - 3, PAGE_SIZE + 100);
    sg_set_buf(&sg[1], mem + 2 * PAGE_SIZE + 97, 500);
    std::vector<u8> flat(data.begin() + PAGE_SIZE - 3, data.begin() + 2 * PAGE_SIZE + 97);
    flat.insert(flat.end(), data.begin() + 2 * PAGE_SIZE + 97, data.begin() + 2 * PAGE_SIZE + 597);

    u8 out[32];
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, sg, out, flat.size());
    ASSERT_EQ(crypto_ahash_digest(req), 0);
    EXPECT_EQ(hex(out, 32), openssl("-sha256", flat));

    // The empty request gives the digest of the empty message.
    ahash_request_set_crypt(req, sg, out, 0);
    ASSERT_EQ(crypto_ahash_init(req), 0);
    ASSERT_EQ(crypto_ahash_finup(req), 0);
    EXPECT_EQ(hex(out, 32), openssl("-sha256", {}));

    __free_pages(pages, 2);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
}

// Copying into an iterator feeds the hash with exactly the bytes copied:
// two destination pieces, then a copy cut short by the end of the room.
TEST_F(Hash, CopyToIteratorHashesWhatWasCopied)
{
    struct crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    ASSERT_NE(req, nullptr);
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ASSERT_EQ(crypto_ahash_init(req), 0);

    // The source lies in page memory, as scatterlists need.
    struct page *pages = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(pages, nullptr);
    u8 *data = static_cast<u8 *>(page_address(pages));
    auto pattern = bytes(1000, 9);
    memcpy(data, pattern.data(), pattern.size());
    u8 a[300], b[400];
    struct kvec vec[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    struct iov_iter iter;
    iov_iter_kvec(&iter, ITER_DEST, vec, 2, sizeof(a) + sizeof(b));
    EXPECT_EQ(hash_and_copy_to_iter(data, 500, req, &iter), 500u);
    EXPECT_EQ(hash_and_copy_to_iter(data + 500, 500, req, &iter), 200u);

    u8 out[32];
    ahash_request_set_crypt(req, nullptr, out, 0);
    ASSERT_EQ(crypto_ahash_final(req), 0);
    std::vector<u8> copied(pattern.begin(), pattern.begin() + 700);
    EXPECT_EQ(hex(out, 32), openssl("-sha256", copied));
    EXPECT_EQ(memcmp(a, data, 300), 0);
    EXPECT_EQ(memcmp(b, data + 300, 400), 0);

    __free_pages(pages, 0);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
}

} // namespace
