// Placeholders for calls the seq-file and /proc code make into work that
// has not landed yet. Each is weak: the real definition replaces it.
#include <norix/string.h>
#include <norix/namei.h>
// Path names (the directory-name layer builds the real ones): the names of
// the dentries up to the root, crossing mounts by their mount points; no
// lock is taken and unlinked entries get no " (deleted)" mark.
#include <norix/dcache.h>
#include <norix/sched.h>
#include <norix/fs_struct.h>
#include <norix/err.h>
#include "../../fs/mount.h"

static char *wip_prepend(char *p, char *buf, const char *s, size_t len)
{
    if ((size_t)(p - buf) < len)
        return nullptr;
    p -= len;
    memcpy(p, s, len);
    return p;
}

static char *wip_path_walk(const struct path *path, const struct path *root, char *buf, int buflen, bool *reached)
{
    struct dentry *d = path->dentry;
    struct mount *mnt = real_mount(path->mnt);
    char *p = buf + buflen;
    *reached = false;
    if (buflen < 1)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    *--p = '\0';
    bool any = false;
    while (true) {
        if (root && d == root->dentry && &mnt->mnt == root->mnt) {
            *reached = true;
            break;
        }
        if (d == mnt->mnt.mnt_root) {
            if (!mnt_has_parent(mnt))
                break;
            d = mnt->mnt_mountpoint;
            mnt = mnt->mnt_parent;
            continue;
        }
        p = wip_prepend(p, buf, (const char *)d->d_name.name, d->d_name.len);
        if (p)
            p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        any = true;
        d = d->d_parent;
    }
    if (!any) {
        p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
    }
    return p;
}

__attribute__((weak)) char *d_path(const struct path *path, char *buf, int buflen)
{
    struct path root;
    get_fs_root(current->fs, &root);
    bool reached;
    char *p = wip_path_walk(path, &root, buf, buflen, &reached);
    path_put(&root);
    return p;
}

__attribute__((weak)) char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    bool reached;
    char *p = wip_path_walk(path, root, buf, buflen, &reached);
    if (!IS_ERR(p) && !reached)
        return nullptr;
    return p;
}

__attribute__((weak)) char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
    char *p = buf + buflen;
    if (buflen < 1)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    *--p = '\0';
    bool any = false;
    for (; !IS_ROOT(dentry); dentry = dentry->d_parent) {
        p = wip_prepend(p, buf, (const char *)dentry->d_name.name, dentry->d_name.len);
        if (p)
            p = wip_prepend(p, buf, "/", 1);
        if (!p)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        any = true;
    }
    if (!any && !(p = wip_prepend(p, buf, "/", 1)))
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return p;
}

// The character-device registry (directory-name layer): the regions of one
// major as "%3d %s\n" lines; no driver registers one yet.
#include <norix/seq_file.h>
__attribute__((weak)) void chrdev_show(struct seq_file *f, long offset) {}

// The interrupt code's line of /proc/interrupts: the CPU header at position
// 0, then one line per interrupt with handlers: its number, its count on
// each online CPU, the controller, the hardware number and the handlers.
#include <norix/irqdesc.h>
#include <norix/irqnr.h>
#include <norix/irq.h>
#include <norix/interrupt.h>
#include <norix/cpumask.h>
__attribute__((weak)) int show_interrupts(struct seq_file *p, void *v)
{
    int i = (int)*(loff_t *)v;
    unsigned int j;
    if (i == 0) {
        seq_printf(p, "%*s", 4, "");
        for_each_online_cpu(j)
            seq_printf(p, "CPU%-8u", j);
        seq_putc(p, '\n');
    }
    if (i >= (int)nr_irqs)
        return 0;
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc || !desc->action)
        return 0;
    seq_printf(p, "%3d: ", i);
    for_each_online_cpu(j)
        seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, (int)j));
    struct irq_chip *chip = irq_desc_get_chip(desc);
    seq_printf(p, " %8s", chip && chip->name ? chip->name : "-");
    seq_printf(p, " %8lu", (unsigned long)desc->irq_data.hwirq);
    for (struct irqaction *action = desc->action; action; action = action->next)
        seq_printf(p, "%s %s", action == desc->action ? "" : ",", action->name ? action->name : "");
    seq_putc(p, '\n');
    return 0;
}
