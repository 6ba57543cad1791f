// /proc/crypto: every registered entry, newest first.
#include <norix/crypto/algapi.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/init.h>

static void *c_start(struct seq_file *m, loff_t *pos)
{
    down_read(&crypto_alg_sem);
    return seq_list_start(&crypto_alg_list, *pos);
}

static void *c_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

static void c_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

static int c_show(struct seq_file *m, void *p)
{
    struct crypto_alg *alg = list_entry(static_cast<struct list_head *>(p), struct crypto_alg, cra_list);

    seq_printf(m, "name         : %s\n", alg->cra_name);
    seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
    seq_printf(m, "module       : %s\n", "kernel");
    seq_printf(m, "priority     : %d\n", alg->cra_priority);
    seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
    seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");

    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        seq_printf(m, "type         : larval\n");
        seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
        goto out;
    }
    if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(m, alg);
        goto out;
    }
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
        seq_printf(m, "type         : cipher\n");
        seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
        seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
        seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        seq_printf(m, "type         : compression\n");
        break;
    default:
        seq_printf(m, "type         : unknown\n");
        break;
    }
out:
    seq_putc(m, '\n');
    return 0;
}

static const struct seq_operations crypto_seq_ops = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};

static int __init crypto_init_proc(void)
{
    proc_create_seq("crypto", 0444, nullptr, &crypto_seq_ops);
    return 0;
}
late_initcall(crypto_init_proc);
