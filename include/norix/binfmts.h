#pragma once
// Program loading: the record of one exec in progress and the loaders that
// recognise executable files (fs/exec*.cpp, fs/binfmt_*.cpp).
#include <norix/types.h>
#include <norix/list.h>
#include <norix/sched/signal.h>
#include <asm/page.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct module;
struct coredump_params;
struct filename;

#define BINPRM_BUF_SIZE 256
// The longest argument or environment string, its NUL included.
#define MAX_ARG_STRLEN (PAGE_SIZE * 32)
#define MAX_ARG_STRINGS 0x7fffffff
// Sizes of the argument area (strings plus pointers).
#define ARG_AREA_MIN (PAGE_SIZE * 32)
#define ARG_AREA_MAX 6291456UL
// Loader passes an exec may take before the interpreter chain is too long.
#define BINPRM_MAX_RECURSION 6

// `unsafe`: why the exec may not gain privilege.
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_NO_NEW_PRIVS 4

// `interp_flags`.
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4
#define BINPRM_FLAGS_PRESERVE_ARGV0 0x8

// The temporary stack every exec starts with: one page below the top of
// user space, the argument strings copied down from 4 bytes below its end.
#define BPRM_STACK_TOP 0xbf000000UL

struct norix_binprm {
    struct vm_area_struct *vma;
    unsigned long vma_pages;
    struct mm_struct *mm;
    unsigned long p;
    unsigned long argmin;
    unsigned int have_execfd : 1;
    unsigned int execfd_creds : 1;
    unsigned int secureexec : 1;
    unsigned int point_of_no_return : 1;
    struct file *executable;
    struct file *interpreter;
    struct file *file;
    struct cred *cred;
    int unsafe;
    unsigned int per_clear;
    int argc, envc;
    const char *filename;
    const char *interp;
    const char *fdpath;
    unsigned int interp_flags;
    int execfd;
    unsigned long loader, exec;
    struct rlimit rlim_stack;
    char buf[BINPRM_BUF_SIZE];
};

struct norix_binfmt {
    struct list_head lh;
    struct module *module;
    int (*load_binary)(struct norix_binprm *bprm);
    int (*load_shlib)(struct file *file);
    int (*core_dump)(struct coredump_params *cprm);
    unsigned long min_coredump;
};

void __register_binfmt(struct norix_binfmt *fmt, int insert);
static inline void register_binfmt(struct norix_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct norix_binfmt *fmt) { __register_binfmt(fmt, 1); }
void unregister_binfmt(struct norix_binfmt *fmt);

// Preparing the new image (fs/exec.cpp).
[[nodiscard]] int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);
struct file *open_exec(const char *name);
[[nodiscard]] int copy_string_kernel(const char *arg, struct norix_binprm *bprm);
[[nodiscard]] int remove_arg_zero(struct norix_binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, struct norix_binprm *bprm);
void acct_arg_size(struct norix_binprm *bprm, unsigned long pages);
struct page *get_arg_page(struct norix_binprm *bprm, unsigned long pos, int write);
void bprm_fill_uid(struct norix_binprm *bprm, struct file *file);

// The point of no return and after (fs/exec_newimage.cpp).
[[nodiscard]] int begin_new_exec(struct norix_binprm *bprm);
void setup_new_exec(struct norix_binprm *bprm);
[[nodiscard]] int setup_arg_pages(struct norix_binprm *bprm, unsigned long stack_top, int executable_stack);
void finalize_exec(struct norix_binprm *bprm);
void set_binfmt(struct norix_binfmt *new_fmt);
void would_dump(struct norix_binprm *bprm, struct file *file);
// Executable-stack requests of a loader.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// fs.suid_dumpable: what a process that changed credentials may dump.
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);

// The parsed first line of a script, as positions in the header buffer.
struct script_line {
    char *name; // interpreter path
    char *arg;  // optional argument (NULL without one)
    char *sep;  // end of the path
    char *end;  // end of the line
};
// Parses the 256-byte header of a script: 0 or -ENOEXEC.
int script_parse_line(char *buf, struct script_line *line);
// Writes the NUL bytes that end the path and the argument in the buffer.
void script_terminate_line(struct script_line *line);
