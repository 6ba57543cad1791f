#pragma once
// Register sets: an architecture's views of a task's registers, each a
// core-dump note type with a fixed layout, read into a buffer or written
// from one by the register-set ptrace requests and core dumps.
#include <norix/types.h>
#include <norix/string.h>

struct task_struct;

// Where a get writes: what is left of the caller's buffer.
struct membuf {
    void *p;
    size_t left;
};

// Copy what fits; returns the space left after it.
static inline int membuf_write(struct membuf *s, const void *v, size_t size)
{
    if (s->left) {
        if (size > s->left)
            size = s->left;
        memcpy(s->p, v, size);
        s->p = (char *)s->p + size;
        s->left -= size;
    }
    return (int)s->left;
}

static inline int membuf_zero(struct membuf *s, size_t size)
{
    if (s->left) {
        if (size > s->left)
            size = s->left;
        memset(s->p, 0, size);
        s->p = (char *)s->p + size;
        s->left -= size;
    }
    return (int)s->left;
}

struct user_regset;
typedef int user_regset_get2_fn(struct task_struct *target, const struct user_regset *regset, struct membuf to);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, const void *kbuf, const void *ubuf);
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);

struct user_regset {
    user_regset_get2_fn *regset_get;
    user_regset_set_fn *set;
    user_regset_active_fn *active;
    void *writeback;
    unsigned int n;     // slots
    unsigned int size;  // bytes a slot
    unsigned int align;
    unsigned int bias;
    unsigned int core_note_type;
};

struct user_regset_view {
    const char *name;
    const struct user_regset *regsets;
    unsigned int n;
    u32 e_flags;
    u16 e_machine;
    u8 ei_osabi;
};

const struct user_regset_view *task_user_regset_view(struct task_struct *tsk);

int regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int size, void *data);
int regset_get_alloc(struct task_struct *target, const struct user_regset *regset, unsigned int size, void **data);
int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view, unsigned int setno,
                        unsigned int offset, unsigned int size, void *data);
