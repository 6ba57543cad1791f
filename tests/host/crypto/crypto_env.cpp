// What the crypto API's sources need of the rest of the kernel in host
// tests: string copying, the /proc/crypto lines (not examined here), the
// notifier chain's neighbours, and local page mappings of low pages.
#include <norix/string.h>
#include <norix/seq_file.h>
#include <norix/kernel.h>
#include <norix/srcu.h>
#include <norix/highmem.h>

#include <cstring>
#include <cstdlib>
#include <norix/uaccess.h>

ssize_t strscpy(char *dest, const char *src, size_t count)
{
    size_t len = strnlen(src, count);
    if (len == count) {
        if (count) {
            memcpy(dest, src, count - 1);
            dest[count - 1] = 0;
        }
        return -E2BIG;
    }
    memcpy(dest, src, len + 1);
    return len;
}

void seq_printf(struct seq_file *m, const char *fmt, ...) {}
void seq_putc(struct seq_file *m, char c) {}
enum system_states system_state = SYSTEM_RUNNING;
void synchronize_srcu(struct srcu_struct *ssp) {}
int movable_zone;
void *__kmap_local_page_prot(struct page *page, unsigned long prot) { return page_address(page); }
void kunmap_local_indexed(const void *vaddr) {}
int srcu_read_lock(struct srcu_struct *ssp) { return 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) {}
int init_srcu_struct(struct srcu_struct *ssp) { return 0; }

// The iterator code's fault-in helpers: these tests copy kernel memory only.
size_t fault_in_readable(const void *uaddr, size_t size) { return 0; }
size_t fault_in_writeable(void *uaddr, size_t size) { return 0; }
size_t fault_in_safe_writeable(const void *uaddr, size_t size) { return 0; }
