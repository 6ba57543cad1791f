// The loop status records: checks of a record given by user space, and the
// conversions between the older 140-byte record and the 64-bit one.
#include <norix/loop.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/errno.h>

// Checks what a set-status or configure call may not carry; nothing is
// applied when it fails.
int loop_info64_check(const struct loop_info64 *info)
{
    if (info->lo_encrypt_key_size > LO_KEY_SIZE)
        return -EINVAL;

    switch (info->lo_encrypt_type) {
    case LO_CRYPT_NONE:
        break;
    case LO_CRYPT_XOR:
        pr_warn("support for the xor transformation has been removed.\n");
        return -EINVAL;
    case LO_CRYPT_CRYPTOAPI:
        pr_warn("support for cryptoloop has been removed.  Use dm-crypt instead.\n");
        return -EINVAL;
    default:
        return -EINVAL;
    }

    // Offsets are signed in the device; a larger value would turn negative.
    if (info->lo_offset > (u64)LLONG_MAX || info->lo_sizelimit > (u64)LLONG_MAX)
        return -EOVERFLOW;
    return 0;
}

void loop_info64_from_old(const struct loop_info *info, struct loop_info64 *info64)
{
    memset(info64, 0, sizeof(*info64));
    info64->lo_number = (u32)info->lo_number;
    info64->lo_device = info->lo_device;
    info64->lo_inode = info->lo_inode;
    info64->lo_rdevice = info->lo_rdevice;
    // Sign-extended, so that a negative offset is refused as too large.
    info64->lo_offset = (u64)(s64)info->lo_offset;
    info64->lo_flags = (u32)info->lo_flags;
    memcpy(info64->lo_file_name, info->lo_name, LO_NAME_SIZE);
}

int loop_info64_to_old(const struct loop_info64 *info64, struct loop_info *info)
{
    memset(info, 0, sizeof(*info));
    info->lo_number = (int)info64->lo_number;
    info->lo_device = (u16)info64->lo_device;
    info->lo_inode = (u32)info64->lo_inode;
    info->lo_rdevice = (u16)info64->lo_rdevice;
    info->lo_offset = (s32)info64->lo_offset;
    info->lo_flags = (int)info64->lo_flags;
    memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);

    // What does not fit the narrow fields is refused, not cut.
    if (info->lo_device != info64->lo_device || info->lo_rdevice != info64->lo_rdevice ||
        info->lo_inode != info64->lo_inode || (s64)info->lo_offset != (s64)info64->lo_offset)
        return -EOVERFLOW;
    return 0;
}
