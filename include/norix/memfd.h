#pragma once
// memfd_create and file seals.
#include <norix/types.h>

struct file;
struct address_space;

#define MFD_CLOEXEC 0x0001U
#define MFD_ALLOW_SEALING 0x0002U
#define MFD_HUGETLB 0x0004U
#define MFD_NOEXEC_SEAL 0x0008U
#define MFD_EXEC 0x0010U
#define MFD_HUGE_SHIFT 26
#define MFD_HUGE_MASK 0x3fU

#define F_SPECIFIC_BASE 1024
#define F_ADD_SEALS (F_SPECIFIC_BASE + 9)
#define F_GET_SEALS (F_SPECIFIC_BASE + 10)

// vm.memfd_noexec values.
#define MEMFD_NOEXEC_SCOPE_EXEC 0
#define MEMFD_NOEXEC_SCOPE_NOEXEC_SEAL 1
#define MEMFD_NOEXEC_SCOPE_NOEXEC_ENFORCED 2

// The fcntl dispatcher's entry for F_ADD_SEALS and F_GET_SEALS.
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
int memfd_add_seals(struct file *file, unsigned int seals);
int memfd_get_seals(struct file *file);
unsigned int *memfd_file_seals_ptr(struct file *file);
int memfd_wait_for_pins(struct address_space *mapping);
long sys_memfd_create(const char *uname, unsigned int flags);
