// The crypto manager: answers requests for missing algorithms such as
// "hmac(sha256)" by parsing the name into a template and its arguments and
// running the template's constructor in a probe thread.
#include <norix/crypto/algapi.h>
#include <norix/kthread.h>
#include <norix/sched/signal.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/ctype.h>
#include <norix/init.h>

struct cryptomgr_param {
    struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } type;
    struct {
        struct rtattr attr;
        struct crypto_attr_alg data;
    } attrs[CRYPTO_MAX_ATTRS];
    char template_[CRYPTO_MAX_ALG_NAME];
    struct crypto_larval *larval;
    u32 otype;
    u32 omask;
};

static int cryptomgr_probe(void *data)
{
    auto *param = static_cast<struct cryptomgr_param *>(data);
    struct crypto_template *tmpl = crypto_lookup_template(param->template_);
    if (tmpl) {
        int err;
        do {
            err = tmpl->create(tmpl, param->tb);
        } while (err == -EAGAIN && !signal_pending(current));
    }
    complete_all(&param->larval->completion);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    return 0;
}

static bool is_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
    const char *name = larval->alg.cra_name;
    auto *param = static_cast<struct cryptomgr_param *>(kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL));
    if (!param)
        return NOTIFY_OK;

    const char *p = name;
    while (is_name_char(*p))
        p++;
    size_t len = p - name;
    if (!len || *p != '(')
        goto err_free_param;
    memcpy(param->template_, name, len);

    {
        int i = 0;
        for (;;) {
            name = ++p;
            for (; is_name_char(*p); p++)
                ;
            if (*p == '(') {
                int recursion = 0;
                for (;;) {
                    if (!*++p)
                        goto err_free_param;
                    if (*p == '(')
                        recursion++;
                    else if (*p == ')' && !recursion--)
                        break;
                }
                p++;
            }
            len = p - name;
            if (!len)
                goto err_free_param;
            param->attrs[i].attr.rta_len = sizeof(param->attrs[i]);
            param->attrs[i].attr.rta_type = CRYPTOA_ALG;
            memcpy(param->attrs[i].data.name, name, min(len, (size_t)CRYPTO_MAX_ALG_NAME - 1));
            param->tb[i + 1] = &param->attrs[i].attr;
            i++;
            if (i >= CRYPTO_MAX_ATTRS)
                goto err_free_param;
            if (*p == ')')
                break;
            if (*p != ',')
                goto err_free_param;
        }
        param->tb[i + 1] = nullptr;
    }

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;

    crypto_alg_get(&larval->alg);
    param->larval = larval;
    {
        struct task_struct *thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
        if (IS_ERR(thread)) {
            crypto_alg_put(&larval->alg);
            goto err_free_param;
        }
    }
    return NOTIFY_STOP_CRYPTO;

err_free_param:
    kfree(param);
    return NOTIFY_OK;
}

static int cryptomgr_notify(struct notifier_block *self, unsigned long msg, void *data)
{
    if (msg == CRYPTO_MSG_ALG_REQUEST)
        return cryptomgr_schedule_probe(static_cast<struct crypto_larval *>(data));
    return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
};

int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
arch_initcall(cryptomgr_init);
