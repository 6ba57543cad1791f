// Boot self-check (option "exec_selftest") of two services of the program
// loading and start-up code that no system call reaches: asynchronous
// calls (cookie order, waiting for a cookie, exclusive domains) and whole
// file reads into kernel memory. It prints "exec_selftest: passed" or the
// first failure.
#include <norix/async.h>
#include <norix/kernel_read_file.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/completion.h>
#include <norix/atomic.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/vmalloc.h>
#include <norix/sched.h>
#include <norix/task_work.h>

static bool exec_selftest_enabled;

static int __init exec_selftest_setup(char *str)
{
    exec_selftest_enabled = true;
    return 1;
}
__setup("exec_selftest", exec_selftest_setup);

#define FAIL_IF(cond, what)                                                                                  \
    do {                                                                                                     \
        if (cond) {                                                                                          \
            pr_err("exec_selftest: FAILED: %s\n", what);                                                     \
            return -1;                                                                                       \
        }                                                                                                    \
    } while (0)

// ---- Asynchronous calls ----

static ASYNC_DOMAIN_EXCLUSIVE(selftest_domain);
static DECLARE_COMPLETION(release_last);
static atomic_t finished;
static atomic_t saw_async;

static void quick_call(void *data, async_cookie_t cookie)
{
    if (current_is_async())
        atomic_inc(&saw_async);
    schedule_timeout_uninterruptible(2);
    atomic_inc(&finished);
}

static void blocking_call(void *data, async_cookie_t cookie)
{
    wait_for_completion(&release_last);
    atomic_inc(&finished);
}

static int __init check_async(void)
{
    FAIL_IF(current_is_async(), "current_is_async outside a call");
    async_cookie_t a = async_schedule_node_domain(quick_call, nullptr, -1, &selftest_domain);
    async_cookie_t b = async_schedule_node_domain(quick_call, nullptr, -1, &selftest_domain);
    async_cookie_t c = async_schedule_node_domain(blocking_call, nullptr, -1, &selftest_domain);
    FAIL_IF(b != a + 1 || c != b + 1, "cookies do not increase by one");

    // Waiting for C's cookie waits for A and B only.
    async_synchronize_cookie_domain(c, &selftest_domain);
    FAIL_IF(atomic_read(&finished) != 2, "waiting for a cookie did not wait for the earlier calls");
    FAIL_IF(atomic_read(&saw_async) != 2, "current_is_async false inside a call");
    // A full synchronisation does not wait for an exclusive domain.
    async_synchronize_full();
    FAIL_IF(atomic_read(&finished) != 2, "the blocked call finished early");
    complete(&release_last);
    async_synchronize_full_domain(&selftest_domain);
    FAIL_IF(atomic_read(&finished) != 3, "the domain's calls did not all finish");
    return 0;
}

// ---- Whole-file reads ----

static int __init make_file(const char *path, const char *data, size_t n)
{
    struct file *f = filp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    loff_t pos = 0;
    ssize_t w = n ? kernel_write(f, data, n, &pos) : 0;
    // Closed now: the writer would keep the reads below out.
    fput(f);
    task_work_run();
    return w == (ssize_t)n ? 0 : -EIO;
}

static int __init check_read_file(void)
{
    char small[8];
    void *buf = nullptr;
    size_t size = 0;

    FAIL_IF(make_file("/kread-ten", "0123456789", 10) || make_file("/kread-empty", "", 0), "cannot make files");

    // Whole file into an allocated buffer.
    ssize_t n = kernel_read_file_from_path("/kread-ten", 0, &buf, 64, nullptr, READING_FIRMWARE);
    FAIL_IF(n != 10 || !buf || memcmp(buf, "0123456789", 10), "whole-file read");
    vfree(buf);

    struct Case {
        const char *what;
        const char *path;
        loff_t offset;
        bool own_buffer;
        size_t buf_size;
        bool want_size;
        ssize_t result;
        const char *data;
    } cases[] = {
        { "empty file", "/kread-empty", 0, false, 64, false, -EINVAL, nullptr },
        { "directory", "/", 0, false, 64, false, -EINVAL, nullptr },
        { "too large without a size pointer", "/kread-ten", 0, true, 8, false, -EFBIG, nullptr },
        { "first window with a size pointer", "/kread-ten", 0, true, 8, true, 8, "01234567" },
        { "window at an offset", "/kread-ten", 4, true, 8, true, 6, "456789" },
        { "offset without a size pointer", "/kread-ten", 4, true, 8, false, -EINVAL, nullptr },
    };
    for (auto &c : cases) {
        void *b = c.own_buffer ? small : nullptr;
        size = 0;
        memset(small, 0, sizeof(small));
        n = kernel_read_file_from_path(c.path, c.offset, &b, c.buf_size, c.want_size ? &size : nullptr,
                                       READING_FIRMWARE);
        if (n != c.result) {
            pr_err("exec_selftest: FAILED: %s: %zd, want %zd\n", c.what, n, c.result);
            return -1;
        }
        FAIL_IF(c.data && (memcmp(small, c.data, n) || size != 10), c.what);
        FAIL_IF(!c.own_buffer && b, "a failed read left its buffer");
    }

    // A file open for writing cannot be read this way, and a descriptor
    // open for writing only is refused.
    struct file *w = filp_open("/kread-ten", O_WRONLY, 0);
    FAIL_IF(IS_ERR(w), "cannot open for writing");
    buf = nullptr;
    n = kernel_read_file_from_path("/kread-ten", 0, &buf, 64, nullptr, READING_FIRMWARE);
    FAIL_IF(n != -ETXTBSY, "read while open for writing");
    int fd = get_unused_fd_flags(0);
    FAIL_IF(fd < 0, "no descriptor");
    fd_install(fd, w);
    n = kernel_read_file_from_fd(fd, 0, &buf, 64, nullptr, READING_MODULE);
    close_fd(fd);
    task_work_run();
    FAIL_IF(n != -EBADF, "read from a write-only descriptor");

    n = kernel_read_file_from_path_initns("kread-ten", 0, &buf, 64, nullptr, READING_FIRMWARE);
    FAIL_IF(n != 10, "read relative to the first process's root");
    vfree(buf);
    return 0;
}

static int __init exec_selftest(void)
{
    if (!exec_selftest_enabled)
        return 0;
    if (!check_async() && !check_read_file())
        pr_info("exec_selftest: passed\n");
    return 0;
}
late_initcall(exec_selftest);
