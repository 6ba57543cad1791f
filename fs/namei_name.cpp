// Path names copied into the kernel: one names_cache object for names that
// fit in-line, a separate header plus a whole object for longer ones.
#include <norix/namei.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/err.h>
#include <norix/bug.h>
#include "dcache_internal.h"

// The long layout's header: the fixed fields and one byte of iname, so
// that iname lies inside the object but never equals name.
#define LONG_NAME_HEADER (__builtin_offsetof(struct filename, iname) + 1)

static struct filename *alloc_names_object(void)
{
    return static_cast<struct filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
}

struct filename *getname_flags(const char *filename, int flags, int *empty)
{
    struct filename *result = alloc_names_object();
    if (!result)
        return (struct filename *)ERR_PTR(-ENOMEM);

    char *kname = (char *)result->iname;
    result->name = kname;
    long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
    if (len < 0) {
        kmem_cache_free(names_cachep, result);
        return (struct filename *)ERR_PTR(len);
    }

    if ((size_t)len == EMBEDDED_NAME_MAX) {
        // Too long for the in-line layout: the whole object holds the text.
        kname = (char *)result;
        result = static_cast<struct filename *>(kzalloc(LONG_NAME_HEADER, GFP_KERNEL));
        if (!result) {
            kmem_cache_free(names_cachep, kname);
            return (struct filename *)ERR_PTR(-ENOMEM);
        }
        result->name = kname;
        len = strncpy_from_user(kname, filename, PATH_MAX);
        if (len < 0 || len == PATH_MAX) {
            kmem_cache_free(names_cachep, kname);
            kfree(result);
            return (struct filename *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
        }
    }

    atomic_set(&result->refcnt, 1);
    if (!len) {
        if (empty)
            *empty = 1;
        if (!(flags & LOOKUP_EMPTY)) {
            putname(result);
            return (struct filename *)ERR_PTR(-ENOENT);
        }
    }
    result->uptr = filename;
    result->aname = nullptr;
    return result;
}

struct filename *getname(const char *filename) { return getname_flags(filename, 0, nullptr); }

struct filename *getname_uflags(const char *filename, int uflags)
{
    return getname_flags(filename, (uflags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0, nullptr);
}

struct filename *getname_kernel(const char *filename)
{
    size_t len = strlen(filename) + 1;
    struct filename *result = alloc_names_object();
    if (!result)
        return (struct filename *)ERR_PTR(-ENOMEM);

    if (len <= EMBEDDED_NAME_MAX) {
        result->name = (char *)result->iname;
    } else if (len <= PATH_MAX) {
        auto *tmp = static_cast<struct filename *>(kmalloc(LONG_NAME_HEADER, GFP_KERNEL));
        if (!tmp) {
            kmem_cache_free(names_cachep, result);
            return (struct filename *)ERR_PTR(-ENOMEM);
        }
        tmp->name = (char *)result;
        result = tmp;
    } else {
        kmem_cache_free(names_cachep, result);
        return (struct filename *)ERR_PTR(-ENAMETOOLONG);
    }
    memcpy((char *)result->name, filename, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    atomic_set(&result->refcnt, 1);
    return result;
}

void putname(struct filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    if (WARN_ON_ONCE(!atomic_read(&name->refcnt)))
        return;
    if (!atomic_dec_and_test(&name->refcnt))
        return;
    if (name->name != name->iname) {
        kmem_cache_free(names_cachep, (void *)name->name);
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}
