// Start-up's own command-line options, and the removal of a configuration
// block appended to the boot loader's RAM disk.
#include <norix/cmdline.h>
#include <norix/init.h>
#include <norix/initrd.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/utsname.h>

bool rodata_enabled __ro_after_init = true;
int reset_devices;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
// Found by the device-tree scan; the memory set-up reserves the range.
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;

static int __init set_debug_rodata(char *str)
{
    if (str && !strcmp(str, "on"))
        rodata_enabled = true;
    else if (str && !strcmp(str, "off"))
        rodata_enabled = false;
    else
        pr_warn("Invalid option string for rodata: '%s'\n", str);
    return 0;
}
early_param("rodata", set_debug_rodata);

static int __init warn_bootconfig(char *str)
{
    pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}
early_param("bootconfig", warn_bootconfig);

static int __init loglevel(char *str)
{
    int newlevel;

    // Without a number the option is malformed and the level stays.
    if (get_option(&str, &newlevel)) {
        console_loglevel = newlevel;
        return 0;
    }
    return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init quiet_kernel(char *str)
{
    console_loglevel = CONSOLE_LOGLEVEL_QUIET;
    return 0;
}
early_param("quiet", quiet_kernel);

static int __init debug_kernel(char *str)
{
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
    return 0;
}
early_param("debug", debug_kernel);

static int __init set_reset_devices(char *str)
{
    reset_devices = 1;
    return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init early_hostname(char *arg)
{
    constexpr size_t bufsize = sizeof(init_uts_ns.name.nodename);

    // "hostname" without a value has nothing to copy.
    if (!arg)
        return -EINVAL;
    if (strscpy(init_uts_ns.name.nodename, arg, bufsize) < 0)
        pr_warn("hostname parameter exceeds %zd characters and will be truncated",
                (ssize_t)(bufsize - 1));
    return 0;
}
early_param("hostname", early_hostname);

#define BOOTCONFIG_MAGIC "#BOOTCONFIG\n"
#define BOOTCONFIG_MAGIC_LEN 12
// The block is padded to 4 bytes, so its magic ends up to 3 bytes early.
#define BOOTCONFIG_ALIGN 4

static u32 __init le32_at(unsigned long addr)
{
    const u8 *p = reinterpret_cast<const u8 *>(addr);
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

void __init setup_boot_config(void)
{
    if (!initrd_end)
        return;

    unsigned long magic = 0;
    for (unsigned int i = 0; i < BOOTCONFIG_ALIGN; i++) {
        unsigned long at = initrd_end - BOOTCONFIG_MAGIC_LEN - i;
        // Never look outside the RAM disk.
        if (initrd_end - initrd_start < BOOTCONFIG_MAGIC_LEN + i + 8)
            break;
        if (!memcmp(reinterpret_cast<const void *>(at), BOOTCONFIG_MAGIC, BOOTCONFIG_MAGIC_LEN)) {
            magic = at;
            break;
        }
    }
    if (!magic)
        return;

    unsigned long hdr = magic - 8;
    u32 size = le32_at(hdr);
    u32 csum = le32_at(hdr + 4);
    if (size > hdr - initrd_start) {
        pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size,
               (long)(initrd_end - initrd_start));
        return;
    }

    unsigned long data = hdr - size;
    u32 sum = 0;
    for (u32 i = 0; i < size; i++)
        sum += reinterpret_cast<const u8 *>(data)[i];
    if (sum != csum) {
        pr_err("bootconfig checksum failed\n");
        return;
    }
    // Hide the block from the unpacker.
    initrd_end = data;
}
