/*
 * execve and execveat: what a new program finds on its stack (arguments,
 * environment, auxiliary vector), "#!" scripts, the errors that leave the
 * caller running, crafted ELF files (Thumb entry, the zeroed tail of the
 * last file page, a missing stack marking) and bad ones that kill the
 * process past the point of no return, close-on-exec descriptors and the
 * signal dispositions an exec keeps, and an exec by a thread that is not
 * the leader (the program continues under the leader's PID).
 */
#include "check.h"
#include "uapi.h"
#include "sig.h"
#include "exec.h"

static const char *self;
static char big[131072 + 8];

/* A child that execs and, when that fails, exits with 100 + the error. */
static int run(const char *path, char *const *argv, char *const *envp)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        long ret = sys_execve(path, argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

#define EXITED(n) ((n) << 8)

/* ---- What the program finds at its start ---- */

static unsigned long auxv_get(char **envp, unsigned long type)
{
    while (*envp)
        envp++;
    for (unsigned long *a = (unsigned long *)(envp + 1); a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return ~0ul;
}

extern char _start[];

static void check_start(int argc, char **argv, char **envp)
{
    CHECK(1, argc == 1 && argv[argc] == 0);
    CHECK(2, envp[0] && streq(envp[0], "HOME=/") && envp[1] && envp[2] == 0);
    CHECK(3, (__initial_sp & 15) == 0 && *(long *)__initial_sp == argc);
    CHECK(4, auxv_get(envp, AT_PAGESZ) == 4096);
    unsigned long hwcap = auxv_get(envp, AT_HWCAP);
    CHECK(5, (hwcap & HWCAP_THUMB) && (hwcap & HWCAP_VFP));
    const unsigned char *rnd = (const unsigned char *)auxv_get(envp, AT_RANDOM);
    int nonzero = 0;
    for (int i = 0; i < 16; i++)
        nonzero |= rnd[i];
    CHECK(6, nonzero && rnd > (const unsigned char *)__initial_sp);
    CHECK(7, streq((const char *)auxv_get(envp, AT_EXECFN), self));
    /* The program headers are mapped with the first segment. */
    const unsigned long *phdr = (const unsigned long *)auxv_get(envp, AT_PHDR);
    CHECK(8, auxv_get(envp, AT_PHENT) == 32 && auxv_get(envp, AT_PHNUM) >= 2 && phdr[0] == 1 /* PT_LOAD */);
    CHECK(9, auxv_get(envp, AT_ENTRY) == (unsigned long)_start);
    CHECK(10, streq((const char *)auxv_get(envp, AT_PLATFORM), "v7l"));
    CHECK(11, auxv_get(envp, AT_SECURE) == 0 && auxv_get(envp, AT_UID) == 0);
}

/* ---- The children ---- */

static int child(int argc, char **argv, char **envp)
{
    const char *what = argv[2];
    if (streq(what, "args"))
        return argc == 5 && streq(argv[3], "one") && argv[4][0] == 0 && argv[5] == 0 && streq(envp[0], "A=1") &&
                       streq(envp[1], "B=two") && envp[2] == 0
                   ? 0
                   : 1;
    if (streq(what, "leader")) {
        /* argv[3]: the PID of the process's old leader. */
        pid_t want = 0;
        for (const char *p = argv[3]; *p; p++)
            want = want * 10 + (*p - '0');
        return sys_getpid() == want && sys_gettid() == want ? 0 : 1;
    }
    if (streq(what, "big"))
        return argc == 4 && strlen(argv[3]) == 131071 && envp[0] == 0 ? 0 : 1;
    if (streq(what, "fds")) {
        /* argv[3]: the close-on-exec descriptor, argv[4] the other. */
        int gone = argv[3][0] - '0', kept = argv[4][0] - '0';
        return sys_write(gone, "x", 1) == -EBADF && sys_write(kept, "y", 1) == 1 ? 0 : 1;
    }
    if (streq(what, "signals")) {
        struct k_sigaction act;
        if (sys_rt_sigaction(SIGUSR1, 0, &act) || act.handler != (void *)0)
            return 1;
        if (sys_rt_sigaction(SIGUSR2, 0, &act) || act.handler != (void *)1)
            return 2;
        return 0;
    }
    return 99;
}

/* ---- Exec from a thread that is not the leader ---- */

static char *thread_argv[5];
static char pid_text[12];
static char thread_stack[8192] __attribute__((aligned(16)));

void exec_thread_main(void)
{
    sys_execve(thread_argv[0], thread_argv, 0);
    sys_exit_group(77);
}

/* clone with a new stack: the new thread starts in exec_thread_main. */
__attribute__((naked)) static long clone_thread(unsigned long flags, void *stack)
{
    __asm__ volatile("push {r7, lr}\n"
                     "mov r7, #120\n"
                     "svc 0\n"
                     "cmp r0, #0\n"
                     "bne 1f\n"
                     "bl exec_thread_main\n"
                     "1: pop {r7, pc}\n");
}

static void check_thread_exec(void)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        /* The new program runs in the thread, under the leader's PID. */
        pid_t me = sys_getpid();
        int n = 0;
        char tmp[12];
        do {
            tmp[n++] = '0' + me % 10;
            me /= 10;
        } while (me);
        for (int i = 0; i < n; i++)
            pid_text[i] = tmp[n - 1 - i];
        thread_argv[0] = (char *)self;
        thread_argv[1] = "child";
        thread_argv[2] = "leader";
        thread_argv[3] = pid_text;
        long t = clone_thread(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, thread_stack + sizeof(thread_stack));
        if (t < 0)
            sys_exit_group(2);
        for (;;)
            syscall0(__NR_pause);
    }
    int status = -1;
    CHECK(80, sys_wait4(pid, &status, 0, 0) == pid && status == EXITED(0));
}

/* ---- Crafted ELF files ---- */

struct elf_case {
    unsigned short machine;
    int thumb;        /* Thumb code and an odd entry */
    int entry_adjust; /* added to the entry */
    int gnu_stack;    /* a PT_GNU_STACK header */
    int interp_size;  /* a PT_INTERP of this size, 0 for none */
    int interp_nul;   /* the interpreter path ends with NUL */
    unsigned long vaddr;
    int tail_check; /* code reads the byte after the file data */
    int file_over_mem;
};

static unsigned char elf[8192];
#define CODE_OFF 0x100
#define TAIL_OFF 0x180

static void put32(unsigned char *p, unsigned long v)
{
    p[0] = v, p[1] = v >> 8, p[2] = v >> 16, p[3] = v >> 24;
}
static void put16(unsigned char *p, unsigned v) { p[0] = v, p[1] = v >> 8; }

static unsigned long build_elf(const struct elf_case *c)
{
    memset(elf, 0, sizeof(elf));
    unsigned long vaddr = c->vaddr ? c->vaddr : 0x20000;
    unsigned nph = 1 + (c->gnu_stack ? 1 : 0) + (c->interp_size ? 1 : 0);
    unsigned long filesz = c->tail_check ? TAIL_OFF : 0x200;

    memcpy(elf, "\177ELF\1\1\1", 7);
    put16(elf + 16, 2);              /* ET_EXEC */
    put16(elf + 18, c->machine);     /* e_machine */
    put32(elf + 20, 1);              /* e_version */
    put32(elf + 24, vaddr + CODE_OFF + (c->thumb ? 1 : 0) + c->entry_adjust);
    put32(elf + 28, 52);             /* e_phoff */
    put32(elf + 36, 0x05000400);     /* EABI 5, hard float */
    put16(elf + 40, 52);
    put16(elf + 42, 32);
    put16(elf + 44, nph);

    unsigned char *ph = elf + 52;
    put32(ph + 0, 1); /* PT_LOAD */
    put32(ph + 4, 0);
    put32(ph + 8, vaddr);
    put32(ph + 12, vaddr);
    put32(ph + 16, c->file_over_mem ? 0x2000 : filesz);
    /* The segment with a bss is writable, as such segments are. */
    put32(ph + 20, c->file_over_mem ? 0x1000 : c->tail_check ? 0x1000 : filesz);
    put32(ph + 24, c->tail_check ? 7 : 5);
    put32(ph + 28, 0x1000);
    ph += 32;
    if (c->gnu_stack) {
        put32(ph + 0, 0x6474e551);
        put32(ph + 24, 6);
        ph += 32;
    }
    if (c->interp_size) {
        put32(ph + 0, 3); /* PT_INTERP */
        put32(ph + 4, 0x300);
        put32(ph + 16, c->interp_size);
        for (int i = 0; i < c->interp_size && 0x300 + i < (int)sizeof(elf); i++)
            elf[0x300 + i] = 'a';
        if (c->interp_nul && c->interp_size <= 0x100)
            elf[0x300 + c->interp_size - 1] = 0;
    }

    unsigned char *code = elf + CODE_OFF;
    if (c->thumb) {
        put16(code + 0, 0x2009); /* movs r0, #9 */
        put16(code + 2, 0x27f8); /* movs r7, #248 (exit_group) */
        put16(code + 4, 0xdf00); /* svc 0 */
    } else if (c->tail_check) {
        unsigned long a = vaddr + TAIL_OFF;
        put32(code + 0, 0xe3001000 | ((a & 0xf000) << 4) | (a & 0xfff));                  /* movw r1, #lo */
        put32(code + 4, 0xe3401000 | (((a >> 16) & 0xf000) << 4) | ((a >> 16) & 0xfff)); /* movt r1, #hi */
        put32(code + 8, 0xe5d10000);  /* ldrb r0, [r1] */
        put32(code + 12, 0xe3a070f8); /* mov r7, #248 */
        put32(code + 16, 0xef000000); /* svc 0 */
        /* What follows the file data in its page must read as zero. */
        memset(elf + TAIL_OFF, 0xaa, 0x80);
    } else {
        put32(code + 0, 0xe3a00007); /* mov r0, #7 */
        put32(code + 4, 0xe3a070f8); /* mov r7, #248 */
        put32(code + 8, 0xef000000); /* svc 0 */
    }
    return c->interp_size ? 0x300 + c->interp_size : 0x200;
}

/* A fresh file name for each crafted program (a file once mapped is never
 * rewritten): /exec_elf, a letter for the build running and a number. */
static char *elf_name(void)
{
    static char name[] = "/exec_elf_x00";
    static int n;
    name[10] = self[10];
    name[11] = '0' + n / 10;
    name[12] = '0' + n % 10;
    n++;
    return name;
}

static int run_elf(const char *path, const struct elf_case *c)
{
    unsigned long n = build_elf(c);
    if (write_file(path, elf, n, 0755))
        return -2;
    char *argv[] = { (char *)path, 0 };
    return run(path, argv, 0);
}

static void check_elf(void)
{
    static const struct {
        struct elf_case c;
        int status;
    } cases[] = {
        { { .machine = 40, .gnu_stack = 1 }, EXITED(7) },
        { { .machine = 40, .thumb = 1, .gnu_stack = 1 }, EXITED(9) },
        { { .machine = 40, .gnu_stack = 1, .tail_check = 1 }, EXITED(0) },
        /* Refused before the point of no return: the exec returns. */
        { { .machine = 3, .gnu_stack = 1 }, EXITED(100 + ENOEXEC) },
        { { .machine = 40, .entry_adjust = 2, .gnu_stack = 1 }, EXITED(100 + ENOEXEC) },
        { { .machine = 40, .gnu_stack = 1, .interp_size = 1, .interp_nul = 1 }, EXITED(100 + ENOEXEC) },
        { { .machine = 40, .gnu_stack = 1, .interp_size = 8, .interp_nul = 0 }, EXITED(100 + ENOEXEC) },
        { { .machine = 40, .gnu_stack = 1, .interp_size = 4097, .interp_nul = 0 }, EXITED(100 + ENOEXEC) },
        /* Past it: the process dies. */
        { { .machine = 40, .gnu_stack = 1, .vaddr = 0xbf000000 }, SIGSEGV },
        { { .machine = 40, .gnu_stack = 1, .file_over_mem = 1 }, SIGSEGV },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        CHECK(20 + i, run_elf(elf_name(), &cases[i].c) == cases[i].status);

    /* No stack marking: the stack is executable, and the kernel says so
     * once. */
    struct elf_case nostack = { .machine = 40 };
    CHECK(34, run_elf(elf_name(), &nostack) == EXITED(7));
    CHECK(35, run_elf(elf_name(), &nostack) == EXITED(7));
}

/* ---- Scripts and errors ---- */

static void check_scripts(void)
{
    static char line[200];
    char *p = line;
    const char *parts[] = { "#!", self, "  child   script-arg \n" };
    for (int i = 0; i < 3; i++)
        for (const char *s = parts[i]; *s; s++)
            *p++ = *s;
    CHECK(40, write_file("/exec_script", line, p - line, 0755) == 0);
    /* The interpreter gets: its path, the one argument of the line (inner
     * blanks kept, trailing ones trimmed), the script path, argv[1]... */
    char *argv[] = { "ignored", "tail", 0 };
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        sys_execve("/exec_script", argv, 0);
        sys_exit_group(1);
    }
    int status;
    CHECK(41, sys_wait4(pid, &status, 0, 0) == pid && status == EXITED(99));

    CHECK(42, write_file("/exec_blank", "#!   \n", 6, 0755) == 0);
    CHECK(43, sys_execve("/exec_blank", argv, 0) == -ENOEXEC);
    CHECK(44, write_file("/exec_loop", "#!/exec_loop\n", 13, 0755) == 0);
    CHECK(45, sys_execve("/exec_loop", argv, 0) == -ELOOP);

    /* The errors that leave the caller running. */
    CHECK(46, write_file("/exec_nox", "#!/bin/sh\n", 10, 0644) == 0);
    CHECK(47, sys_execve("/exec_nox", argv, 0) == -EACCES);
    CHECK(48, write_file("/exec_text", "just some text\n", 15, 0755) == 0);
    CHECK(49, sys_execve("/exec_text", argv, 0) == -ENOEXEC);
    CHECK(50, sys_execve("/exec_none", argv, 0) == -ENOENT);
    long fd = sys_open("/exec_text", O_WRONLY, 0);
    CHECK(51, fd >= 0 && sys_execve("/exec_text", argv, 0) == -ETXTBSY);
    sys_close((int)fd);
    CHECK(52, sys_execve(self, (char **)4, 0) == -EFAULT);
    char *bad_argv[] = { "x", (char *)4, 0 };
    CHECK(53, sys_execve(self, bad_argv, 0) == -EFAULT);
    CHECK(54, sys_execve(self, argv, (char **)8) == -EFAULT);
}

static void check_args(void)
{
    char *argv[] = { (char *)self, "child", "args", "one", "", 0 };
    char *envp[] = { "A=1", "B=two", 0 };
    CHECK(60, run(self, argv, envp) == EXITED(0));

    /* A string of 131072 bytes with its NUL is the longest. */
    memset(big, 'b', 131071);
    big[131071] = 0;
    char *big_argv[] = { (char *)self, "child", "big", big, 0 };
    CHECK(61, run(self, big_argv, 0) == EXITED(0));
    big[131071] = 'b';
    big[131072] = 0;
    CHECK(62, sys_execve(self, big_argv, 0) == -E2BIG);

    /* An empty argv gets "" (and a warning). */
    char *envp_null[] = { "EXEC_NULL_ARGV=1", 0 };
    CHECK(63, run(self, 0, envp_null) == EXITED(0));

    /* execveat on a descriptor of the program itself. */
    long fd = sys_open(self, O_RDONLY, 0);
    CHECK(64, fd >= 0);
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        long ret = sys_execveat((int)fd, "", argv, envp, AT_EMPTY_PATH);
        sys_exit_group(100 + (int)-ret);
    }
    int status;
    CHECK(65, sys_wait4(pid, &status, 0, 0) == pid && status == EXITED(0));
    sys_close((int)fd);
    /* A script named through a close-on-exec descriptor cannot be opened
     * by its interpreter. */
    fd = sys_open("/exec_script", O_RDONLY | O_CLOEXEC, 0);
    CHECK(66, fd >= 0 && sys_execveat((int)fd, "", argv, envp, AT_EMPTY_PATH) == -ENOENT);
    sys_close((int)fd);
}

static void check_fds_and_signals(void)
{
    long gone = sys_open("/exec_fd1", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    long kept = sys_open("/exec_fd2", O_WRONLY | O_CREAT, 0644);
    CHECK(70, gone >= 0 && gone < 10 && kept >= 0 && kept < 10);
    char g[2] = { (char)('0' + gone), 0 }, k[2] = { (char)('0' + kept), 0 };
    char *argv[] = { (char *)self, "child", "fds", g, k, 0 };
    CHECK(71, run(self, argv, 0) == EXITED(0));
    sys_close((int)gone);
    sys_close((int)kept);

    /* A caught signal becomes default, an ignored one stays ignored. */
    CHECK(72, set_handler(SIGUSR1, (void *)check_fds_and_signals, 0) == 0);
    CHECK(73, set_handler(SIGUSR2, (void *)1, 0) == 0);
    char *sargv[] = { (char *)self, "child", "signals", 0 };
    CHECK(74, run(self, sargv, 0) == EXITED(0));
}

static void check_bad_interpreter(void)
{
    /* An interpreter that is no ELF file. */
    static char junk[64];
    memset(junk, 0x5a, sizeof(junk));
    CHECK(31, write_file("/exec_junk", junk, sizeof(junk), 0755) == 0);
    struct elf_case c = { .machine = 40, .gnu_stack = 1 };
    unsigned long n = build_elf(&c);
    /* PT_INTERP naming /exec_junk. */
    put16(elf + 44, 3);
    unsigned char *ph = elf + 52 + 64;
    put32(ph + 0, 3);
    put32(ph + 4, 0x300);
    put32(ph + 16, 11);
    memcpy(elf + 0x300, "/exec_junk", 11);
    n = 0x400;
    char *name = elf_name();
    CHECK(32, write_file(name, elf, n, 0755) == 0);
    char *argv[] = { name, 0 };
    CHECK(33, run(name, argv, 0) == EXITED(100 + ELIBBAD));
}

int main(int argc, char **argv, char **envp)
{
    if (argc >= 3 && streq(argv[1], "child"))
        return child(argc, argv, envp);
    if (argc == 4 && streq(argv[1], "child   script-arg"))
        return streq(argv[2], "/exec_script") && streq(argv[3], "tail") ? 99 : 1;
    if (argc == 1 && argv[0][0] == 0)
        return envp[0] && streq(envp[0], "EXEC_NULL_ARGV=1") ? 0 : 98;
    self = argv[0];
    check_start(argc, argv, envp);
    check_elf();
    check_scripts();
    check_args();
    check_fds_and_signals();
    check_thread_exec();
    check_bad_interpreter();
    return 0;
}
