// Uevents: the KEY=value environment of an object's event, filtered by its
// kset, numbered, and handed to the netlink broadcast; an event never
// blocks its caller on a listener.
#define pr_fmt(fmt) "kobject: " fmt

#include <norix/kobject.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/ctype.h>
#include <norix/mutex.h>
#include <norix/uuid.h>

u64 uevent_seqnum;
// Serialises the numbering and broadcast of all events.
DEFINE_MUTEX(uevent_sock_mutex);
int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
                                 const char *devpath);

static const char *const kobject_actions[] = {
    [KOBJ_ADD] = "add",       [KOBJ_REMOVE] = "remove", [KOBJ_CHANGE] = "change", [KOBJ_MOVE] = "move",
    [KOBJ_ONLINE] = "online", [KOBJ_OFFLINE] = "offline", [KOBJ_BIND] = "bind",   [KOBJ_UNBIND] = "unbind",
};

static int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
    int ret = -EINVAL;

    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return ret;

    const char *args_start = strnchr(buf, count, ' ');
    size_t count_first;
    if (args_start) {
        count_first = (size_t)(args_start - buf);
        args_start = args_start + 1;
    } else {
        count_first = count;
    }
    for (unsigned int action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
        if (strncmp(kobject_actions[action], buf, count_first) != 0)
            continue;
        if (kobject_actions[action][count_first] != '\0')
            continue;
        if (args)
            *args = args_start;
        *type = (enum kobject_action)action;
        ret = 0;
        break;
    }
    return ret;
}

static const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
    const char *next = buf;

    while (next <= buf_end && *next != delim)
        if (!isalnum(*next++))
            return nullptr;
    if (next == buf)
        return nullptr;
    return next;
}

static int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
    struct kobj_uevent_env *env = nullptr;
    const char *next, *buf_end, *key;
    int key_len;
    int r = -EINVAL;

    if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
        count--;
    if (!count)
        return -EINVAL;

    env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;

    // The first argument is the UUID.
    if (count < UUID_STRING_LEN || !uuid_is_valid(buf) || add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
        goto out;

    // Then key=value pairs, each after exactly one space.
    buf += UUID_STRING_LEN;
    count -= UUID_STRING_LEN;
    buf_end = buf + count - 1;
    while (buf <= buf_end) {
        if (*buf != ' ')
            goto out;
        if (++buf > buf_end)
            goto out;
        key = buf;
        next = action_arg_word_end(buf, buf_end, '=');
        if (!next || next > buf_end || *next != '=')
            goto out;
        key_len = (int)(next - buf);
        if (++next > buf_end)
            goto out;
        buf = next;
        next = action_arg_word_end(buf, buf_end, ' ');
        if (!next)
            goto out;
        if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - buf), buf))
            goto out;
        buf = next;
    }
    r = 0;
out:
    if (r)
        kfree(env);
    else
        *ret_env = env;
    return r;
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
    const char *action_args;
    enum kobject_action action;
    struct kobj_uevent_env *env;
    const char *msg = nullptr;
    char *devpath;
    int r = kobject_action_type(buf, count, &action, &action_args);
    if (r) {
        msg = "unknown uevent action string";
        goto out;
    }
    if (!action_args) {
        char synth[] = "SYNTH_UUID=0";
        char *envp[] = { synth, nullptr };
        r = kobject_uevent_env(kobj, action, envp);
        goto out;
    }
    r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
    if (r == -EINVAL) {
        msg = "incorrect uevent action arguments";
        goto out;
    }
    if (r)
        goto out;
    r = kobject_uevent_env(kobj, action, env->envp);
    kfree(env);
out:
    if (r) {
        devpath = kobject_get_path(kobj, GFP_KERNEL);
        pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device", msg ? msg : "failed to send uevent");
        kfree(devpath);
    }
    return r;
}

// Drops every MODALIAS= variable: an unbound device names no driver to load.
static void zap_modalias_env(struct kobj_uevent_env *env)
{
    static const char modalias_prefix[] = "MODALIAS=";
    size_t len;

    for (int i = 0; i < env->envp_idx;) {
        if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
            i++;
            continue;
        }
        len = strlen(env->envp[i]) + 1;
        if (i != env->envp_idx - 1) {
            memmove(env->envp[i], env->envp[i + 1], (size_t)(env->buflen - (env->envp[i + 1] - env->buf)));
            for (int j = i; j < env->envp_idx - 1; j++)
                env->envp[j] = env->envp[j + 1] - len;
        }
        env->envp_idx--;
        env->buflen -= (int)len;
    }
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    struct kobj_uevent_env *env;
    const char *action_string = kobject_actions[action];
    const char *devpath = nullptr;
    const char *subsystem;
    struct kobject *top_kobj;
    struct kset *kset;
    const struct kset_uevent_ops *uevent_ops;
    int retval = 0;

    if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;
    pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset) {
        pr_debug("'%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj, __func__);
        return -EINVAL;
    }
    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress) {
        pr_debug("'%s' (%p): %s: uevent_suppress caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kobj)) {
        pr_debug("'%s' (%p): %s: filter function caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem) {
        pr_debug("'%s' (%p): %s: unset subsystem caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }

    env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    if (envp_ext) {
        for (int i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }
    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kobj, env);
        if (retval) {
            pr_debug("'%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__, retval);
            goto exit;
        }
    }

    switch (action) {
    case KOBJ_ADD:
        kobj->state_add_uevent_sent = 1;
        break;
    case KOBJ_UNBIND:
        zap_modalias_env(env);
        break;
    default:
        break;
    }

    mutex_lock(&uevent_sock_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
    if (!retval)
        retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_sock_mutex);

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
    va_list args;

    if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - (size_t)env->buflen, format, args);
    va_end(args);
    if (len >= (int)(sizeof(env->buf) - (size_t)env->buflen)) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }
    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}
