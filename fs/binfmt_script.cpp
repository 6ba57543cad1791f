// The "#!" script loader: the interpreter named on the first line runs with
// the script's path among its arguments.
#include <norix/binfmts.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include <norix/file.h>

static int load_script(struct norix_binprm *bprm)
{
    struct script_line line;
    int retval = script_parse_line(bprm->buf, &line);
    if (retval)
        return retval;

    // Named through a close-on-exec descriptor, the script is gone by the
    // time the interpreter would open it.
    if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    // The new arguments are pushed below the old ones, last first:
    // interpreter, [argument], script path, then argv[1] onwards.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_string_kernel(bprm->interp, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    script_terminate_line(&line);
    if (line.arg) {
        retval = copy_string_kernel(line.arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    retval = copy_string_kernel(line.name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(line.name, bprm);
    if (retval < 0)
        return retval;

    struct file *file = open_exec(line.name);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm->interpreter = file;
    return 0;
}

static struct norix_binfmt script_format = {
    .lh = LIST_HEAD_INIT(script_format.lh),
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

static int __init init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}
// The script loader registers first so that it is searched first.
core_initcall(init_script_binfmt);
