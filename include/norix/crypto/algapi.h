#pragma once
// Algorithm-side interfaces: templates that build instances on demand,
// spawns through which an instance holds the algorithms it is built on, the
// attribute vector handed to a template's constructor, and small helpers.
#include <norix/crypto.h>
#include <norix/notifier.h>
#include <norix/rwsem.h>

struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};
#define RTA_ALIGNTO 4U
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + sizeof(struct rtattr)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - (int)sizeof(struct rtattr))

enum {
    CRYPTOA_UNSPEC,
    CRYPTOA_ALG,
    CRYPTOA_TYPE,
};
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};

struct crypto_template {
    struct list_head list;
    struct hlist_head instances;
    struct module *module;
    int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn;

struct crypto_instance {
    struct crypto_alg alg;
    struct crypto_template *tmpl;
    union {
        struct hlist_node list;
        struct crypto_spawn *spawns;
    };
    alignas(8) void *__ctx[];
};

struct crypto_spawn {
    struct list_head list;
    struct crypto_alg *alg;
    union {
        struct crypto_instance *inst;
        struct crypto_spawn *next;
    };
    const struct crypto_type *frontend;
    u32 mask;
    bool dead;
    bool registered;
};

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }

// Notifier events on crypto_chain and the stop answer of a listener.
enum {
    CRYPTO_MSG_ALG_REQUEST,
    CRYPTO_MSG_ALG_REGISTER,
    CRYPTO_MSG_ALG_LOADED,
};
#define NOTIFY_STOP_CRYPTO 0x8001

extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;

[[nodiscard]] int crypto_register_template(struct crypto_template *tmpl);
[[nodiscard]] int crypto_register_templates(struct crypto_template *tmpls, int count);
void crypto_unregister_template(struct crypto_template *tmpl);
void crypto_unregister_templates(struct crypto_template *tmpls, int count);
struct crypto_template *crypto_lookup_template(const char *name);

[[nodiscard]] int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void crypto_unregister_instance(struct crypto_instance *inst);
int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg);

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(struct rtattr *rta);

void crypto_inc(u8 *a, unsigned int size);

// Request queue of drivers that serialise asynchronous requests.
struct crypto_async_request {
    struct list_head list;
    void (*complete)(void *data, int err);
    void *data;
    struct crypto_tfm *tfm;
    u32 flags;
};
struct crypto_queue {
    struct list_head list;
    struct list_head *backlog;
    unsigned int qlen;
    unsigned int max_qlen;
};
void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);

// Registry internals shared with the crypto manager.
struct crypto_larval {
    struct crypto_alg alg;
    struct crypto_alg *adult;
    struct completion completion;
    u32 mask;
    bool test_started;
};
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_larval *larval);
int crypto_probing_notify(unsigned long val, void *v);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);
void crypto_shoot_alg(struct crypto_alg *alg);
void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node);
void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask, int node);
void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm);
unsigned int crypto_alg_extsize(struct crypto_alg *alg);
int crypto_alg_tested(const char *driver, int err);
int alg_test(const char *driver, const char *alg, u32 type, u32 mask);

static inline bool crypto_is_larval(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(struct crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(struct crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }
static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
    refcount_inc(&alg->cra_refcnt);
    return alg;
}
void crypto_alg_put(struct crypto_alg *alg);
