/*
 * Loop devices and block ioctls from user space, without busybox: the
 * control device's commands, binding a file and reading it back through
 * the device, the status records, the refusals of bad bindings and
 * arguments, detaching, and the generic block ioctls on loop and RAM
 * disks (ram0 is booted at 2^32 sectors for the size checks).
 */
#include "names.h"

#define NR_ioctl 54
#define NR_fsync 118
#define ENXIO 6
#define EINVAL 22
#define EBUSY 16
#define ENOSYS 38
#define EPERM 1

#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_SET_DIRECT_IO 0x4C08
#define LOOP_SET_BLOCK_SIZE 0x4C09
#define LOOP_CONFIGURE 0x4C0A
#define LOOP_CTL_ADD 0x4C80
#define LOOP_CTL_REMOVE 0x4C81
#define LOOP_CTL_GET_FREE 0x4C82
#define LO_FLAGS_READ_ONLY 1
#define LO_FLAGS_AUTOCLEAR 4
#define LO_FLAGS_PARTSCAN 8

#define BLKROSET 0x125D
#define BLKROGET 0x125E
#define BLKRRPART 0x125F
#define BLKFLSBUF 0x1261
#define BLKGETSIZE 0x1260
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKGETSIZE64 0x80041272
#define BLKDISCARD 0x1277
#define BLKZEROOUT 0x127F
#define BLKSECDISCARD 0x127D

struct loop_info {
    int lo_number;
    unsigned short lo_device, pad1;
    unsigned int lo_inode;
    unsigned short lo_rdevice, pad2;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[64];
    unsigned char lo_encrypt_key[32];
    unsigned int lo_init[2];
    char reserved[4];
};

struct loop_info64 {
    unsigned long long lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
    unsigned int lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
    char lo_file_name[64];
    char lo_crypt_name[64];
    unsigned char lo_encrypt_key[32];
    unsigned long long lo_init[2];
};

struct loop_config {
    unsigned int fd, block_size;
    struct loop_info64 info;
    unsigned long long reserved[8];
};

struct blkpg_partition {
    long long start, length;
    int pno;
    char devname[64], volname[64];
};

struct blkpg_ioctl_arg {
    int op, flags, datalen;
    void *data;
};

#define IMG "/lo.img"
#define IMG_BYTES (1024 * 1024 + 300) /* the partial sector is not part of the device */

static char buf[8192];
static char file_buf[8192];

static long u_ioctl(long fd, unsigned long cmd, unsigned long arg) { return syscall3(NR_ioctl, fd, cmd, arg); }
static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
static long u_pread(long fd, void *b, unsigned n, long long off)
{
    return syscall6(180, fd, (long)b, n, 0, (long)off, (long)(off >> 32));
}

static long u_pwrite(long fd, const void *b, unsigned n, long long off)
{
    return syscall6(181, fd, (long)b, n, 0, (long)off, (long)(off >> 32));
}

static long read_file(const char *name, char *out, unsigned n)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long r = u_read(fd, out, n - 1);
    u_close(fd);
    if (r >= 0)
        out[r] = 0;
    return r;
}

static int make_image(void)
{
    long fd = u_open(IMG, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    for (long off = 0; off < IMG_BYTES; off += sizeof(buf)) {
        for (unsigned i = 0; i < sizeof(buf); i++)
            buf[i] = (char)((off + i) * 7 / 512 + (off + i) % 251);
        unsigned n = IMG_BYTES - off < (long)sizeof(buf) ? IMG_BYTES - off : sizeof(buf);
        if (u_write(fd, buf, n) != n)
            return 0;
    }
    u_close(fd);
    return 1;
}

/* The device's bytes at off equal the file's bytes at file_off. */
static int same_bytes(long dev, long long off, long file, long long file_off, unsigned n)
{
    return u_pread(dev, buf, n, off) == n && u_pread(file, file_buf, n, file_off) == n && !memcmp(buf, file_buf, n);
}

int main(void)
{
    struct loop_info64 info;
    struct loop_info old;
    unsigned long long size64;
    unsigned long size;
    int val;

    /* The second run finds the mounts of the first. */
    u_mkdir("/dev", 0755);
    u_mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
    u_mkdir("/sys", 0755);
    u_mount("sysfs", "/sys", "sysfs", 0, 0);
    CHECK(4, make_image());

    /* The control device hands out loop0 first; indices are checked. */
    long ctl = u_open("/dev/loop-control", O_RDWR, 0);
    CHECK(10, ctl >= 0);
    CHECK(11, u_ioctl(ctl, LOOP_CTL_GET_FREE, 0) == 0);
    CHECK(12, u_ioctl(ctl, LOOP_CTL_ADD, 3) == -EEXIST);
    CHECK(13, u_ioctl(ctl, LOOP_CTL_ADD, 20) == 20);
    CHECK(14, u_ioctl(ctl, LOOP_CTL_REMOVE, 20) == 0);
    CHECK(15, u_ioctl(ctl, LOOP_CTL_REMOVE, 20) == -ENODEV);
    CHECK(16, u_ioctl(ctl, LOOP_CTL_REMOVE, -1) == -EINVAL);
    CHECK(17, u_ioctl(ctl, LOOP_CTL_REMOVE, -1) == -EINVAL); /* the warning comes once */
    CHECK(18, u_ioctl(ctl, 0x4C8F, 0) == -ENOSYS);

    /* Bind the file and name it; the device is its whole sectors. */
    long img = u_open(IMG, O_RDWR, 0);
    long lo0 = u_open("/dev/loop0", O_RDWR, 0);
    CHECK(20, img >= 0 && lo0 >= 0);
    CHECK(21, u_ioctl(lo0, LOOP_GET_STATUS64, (unsigned long)&info) == -ENXIO);
    CHECK(22, u_ioctl(lo0, LOOP_SET_FD, img) == 0);
    CHECK(23, u_ioctl(lo0, LOOP_SET_FD, img) == -EBUSY);
    memset(&info, 0, sizeof(info));
    memcpy(info.lo_file_name, IMG, sizeof(IMG));
    CHECK(24, u_ioctl(lo0, LOOP_SET_STATUS64, (unsigned long)&info) == 0);
    memset(&info, 0xff, sizeof(info));
    CHECK(25, u_ioctl(lo0, LOOP_GET_STATUS64, (unsigned long)&info) == 0);
    CHECK(26, info.lo_number == 0 && info.lo_offset == 0 && info.lo_flags == 0 && info.lo_inode != 0 &&
                  !memcmp(info.lo_file_name, IMG, sizeof(IMG)) && info.lo_crypt_name[0] == 0);
    CHECK(27, u_ioctl(lo0, LOOP_GET_STATUS64, 0) == -EINVAL);
    CHECK(28, u_ioctl(lo0, BLKGETSIZE64, (unsigned long)&size64) == 0 && size64 == 1024 * 1024);
    CHECK(29, u_ioctl(lo0, BLKGETSIZE, (unsigned long)&size) == 0 && size == 2048);
    CHECK(30, u_ioctl(lo0, BLKSSZGET, (unsigned long)&val) == 0 && val == 512);
    CHECK(31, same_bytes(lo0, 0, img, 0, 4096) && same_bytes(lo0, 1024 * 1024 - 4096, img, 1024 * 1024 - 4096, 4096));
    CHECK(32, u_pread(lo0, buf, 512, 1024 * 1024) == 0);
    CHECK(33, read_file("/sys/block/loop0/loop/backing_file", buf, sizeof(buf)) > 0 && !memcmp(buf, IMG "\n", 8));
    CHECK(34, read_file("/sys/block/loop0/loop/offset", buf, sizeof(buf)) == 2 && !memcmp(buf, "0\n", 2));
    CHECK(35, read_file("/sys/block/loop0/events", buf, sizeof(buf)) > 0 && !memcmp(buf, "media_change\n", 13));
    CHECK(36, read_file("/sys/block/loop0/events_poll_msecs", buf, sizeof(buf)) > 0 && !memcmp(buf, "-1\n", 3));

    /* A block written through the device leaves its page with buffers;
     * once written back the page is clean and must go with the others. */
    CHECK(37, u_pread(img, file_buf, 4096, 0) == 4096 && u_pwrite(lo0, file_buf, 4096, 0) == 4096);
    CHECK(38, syscall1(NR_fsync, lo0) == 0);

    /* A new offset shrinks the device, and what is read comes from there. */
    info.lo_offset = 4096;
    CHECK(40, u_ioctl(lo0, LOOP_SET_STATUS64, (unsigned long)&info) == 0);
    CHECK(41, u_ioctl(lo0, BLKGETSIZE64, (unsigned long)&size64) == 0 && size64 == 1024 * 1024 - 4096);
    CHECK(42, same_bytes(lo0, 0, img, 4096, 8192));
    /* The older record: an offset of -1 is refused, and so is encryption. */
    memset(&old, 0, sizeof(old));
    old.lo_offset = -1;
    CHECK(43, u_ioctl(lo0, LOOP_SET_STATUS, (unsigned long)&old) == -EOVERFLOW);
    CHECK(44, u_ioctl(lo0, LOOP_GET_STATUS, (unsigned long)&old) == 0 && old.lo_offset == 4096);
    info.lo_encrypt_type = 1;
    CHECK(45, u_ioctl(lo0, LOOP_SET_STATUS64, (unsigned long)&info) == -EINVAL);
    info.lo_encrypt_type = 0;
    info.lo_encrypt_key_size = 33;
    CHECK(46, u_ioctl(lo0, LOOP_SET_STATUS64, (unsigned long)&info) == -EINVAL);
    CHECK(47, u_ioctl(lo0, LOOP_SET_STATUS64, 4) == -EFAULT);
    /* Set-status may not change read-only. */
    info.lo_encrypt_key_size = 0;
    info.lo_flags = LO_FLAGS_READ_ONLY;
    CHECK(48, u_ioctl(lo0, LOOP_SET_STATUS64, (unsigned long)&info) == 0);
    CHECK(49, u_ioctl(lo0, LOOP_GET_STATUS64, (unsigned long)&info) == 0 && info.lo_flags == 0);

    /* Block sizes: powers of two from 512 to 4096. */
    CHECK(50, u_ioctl(lo0, LOOP_SET_BLOCK_SIZE, 256) == -EINVAL);
    CHECK(51, u_ioctl(lo0, LOOP_SET_BLOCK_SIZE, 1536) == -EINVAL);
    CHECK(52, u_ioctl(lo0, LOOP_SET_BLOCK_SIZE, 8192) == -EINVAL);
    CHECK(53, u_ioctl(lo0, LOOP_SET_BLOCK_SIZE, 1024) == 0);
    CHECK(54, u_ioctl(lo0, BLKSSZGET, (unsigned long)&val) == 0 && val == 1024);
    CHECK(55, u_ioctl(lo0, LOOP_SET_BLOCK_SIZE, 512) == 0);

    /* Bad bindings: a loop over itself, over an unbound loop, over a
     * directory, a closed descriptor. */
    long lo2 = u_open("/dev/loop2", O_RDWR, 0);
    long lo3 = u_open("/dev/loop3", O_RDWR, 0);
    long dir = u_open("/dev", O_RDONLY | O_DIRECTORY, 0);
    CHECK(60, lo2 >= 0 && lo3 >= 0 && dir >= 0);
    CHECK(61, u_ioctl(lo2, LOOP_SET_FD, lo2) == -EBADF);
    CHECK(62, u_ioctl(lo2, LOOP_SET_FD, lo3) == -EINVAL);
    CHECK(63, u_ioctl(lo2, LOOP_SET_FD, dir) == -EINVAL);
    CHECK(64, u_ioctl(lo2, LOOP_SET_FD, 999) == -EBADF);
    /* A chain that comes back: loop2 over loop0, then loop0 over loop2. */
    CHECK(65, u_ioctl(lo2, LOOP_SET_FD, lo0) == 0);
    long lo4 = u_open("/dev/loop4", O_RDWR, 0);
    CHECK(66, lo4 >= 0 && u_ioctl(lo4, LOOP_SET_FD, lo2) == 0);
    CHECK(67, same_bytes(lo4, 0, lo0, 0, 4096));
    CHECK(68, u_ioctl(lo4, LOOP_CLR_FD, 0) == 0 && u_ioctl(lo2, LOOP_CLR_FD, 0) == 0);

    /* LOOP_CONFIGURE: flags outside the known set and bad block sizes. */
    struct loop_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.fd = img;
    cfg.info.lo_flags = 0x40;
    CHECK(70, u_ioctl(lo3, LOOP_CONFIGURE, (unsigned long)&cfg) == -EINVAL);
    cfg.info.lo_flags = 0;
    cfg.block_size = 3000;
    CHECK(71, u_ioctl(lo3, LOOP_CONFIGURE, (unsigned long)&cfg) == -EINVAL);
    /* A read-only descriptor gives a read-only device. */
    long img_ro = u_open(IMG, O_RDONLY, 0);
    cfg.fd = img_ro;
    cfg.block_size = 4096;
    cfg.info.lo_offset = 512;
    CHECK(72, u_ioctl(lo3, LOOP_CONFIGURE, (unsigned long)&cfg) == 0);
    CHECK(73, u_ioctl(lo3, LOOP_GET_STATUS64, (unsigned long)&info) == 0 && info.lo_flags == LO_FLAGS_READ_ONLY &&
                  info.lo_offset == 512);
    CHECK(74, u_ioctl(lo3, BLKROGET, (unsigned long)&val) == 0 && val == 1);
    CHECK(75, u_ioctl(lo3, BLKSSZGET, (unsigned long)&val) == 0 && val == 4096);
    CHECK(76, u_write(lo3, buf, 512) == -EPERM);
    CHECK(77, same_bytes(lo3, 0, img, 512, 4096));

    /* Detach with another opener: auto-clear, the last close detaches. */
    long lo3b = u_open("/dev/loop3", O_RDONLY, 0);
    CHECK(80, u_ioctl(lo3, LOOP_CLR_FD, 0) == 0);
    CHECK(81, u_ioctl(lo3b, LOOP_GET_STATUS64, (unsigned long)&info) == 0 && (info.lo_flags & LO_FLAGS_AUTOCLEAR));
    u_close(lo3b);
    u_close(lo3);
    lo3 = u_open("/dev/loop3", O_RDWR, 0);
    CHECK(82, u_ioctl(lo3, LOOP_GET_STATUS64, (unsigned long)&info) == -ENXIO);

    /* A bound device cannot be removed, and get-free skips it. */
    CHECK(85, u_ioctl(ctl, LOOP_CTL_REMOVE, 0) == -EBUSY);
    CHECK(86, u_ioctl(ctl, LOOP_CTL_GET_FREE, 0) == 1);

    /* Generic block ioctls: permissions and argument checks. */
    unsigned long long range[2] = {512, 1024};
    long lo0_ro = u_open("/dev/loop0", O_RDONLY, 0);
    CHECK(90, u_ioctl(lo0_ro, BLKDISCARD, (unsigned long)range) == -EBADF);
    CHECK(91, u_ioctl(lo0_ro, BLKZEROOUT, (unsigned long)range) == -EBADF);
    CHECK(92, u_ioctl(lo0_ro, BLKSECDISCARD, (unsigned long)range) == -EBADF);
    range[1] = 0;
    CHECK(93, u_ioctl(lo0, BLKZEROOUT, (unsigned long)range) == -EINVAL);
    range[0] = 100;
    range[1] = 512;
    CHECK(94, u_ioctl(lo0, BLKZEROOUT, (unsigned long)range) == -EINVAL);
    range[0] = 0;
    range[1] = 2ull << 20;
    CHECK(95, u_ioctl(lo0, BLKZEROOUT, (unsigned long)range) == -EINVAL);
    CHECK(96, u_ioctl(lo0, BLKZEROOUT, 4) == -EFAULT);
    CHECK(97, u_ioctl(lo0, BLKGETSIZE64, 4) == -EFAULT);
    struct blkpg_partition part;
    struct blkpg_ioctl_arg pg = {1, 0, sizeof(part), &part};
    memset(&part, 0, sizeof(part));
    part.start = 4096;
    part.length = 4096;
    CHECK(98, u_ioctl(lo0, BLKPG, (unsigned long)&pg) == -EINVAL); /* pno 0 */
    part.pno = 300;
    CHECK(99, u_ioctl(lo0, BLKPG, (unsigned long)&pg) == -EINVAL);
    part.pno = 1;
    part.start = 100;
    CHECK(100, u_ioctl(lo0, BLKPG, (unsigned long)&pg) == -EINVAL);
    CHECK(101, u_ioctl(lo0, 0x12FF, 0) == -EINVAL); /* the loop driver's answer to what nobody knows */

    /* The RAM disk: 2^32 sectors do not fit the 32-bit count. */
    long ram0 = u_open("/dev/ram0", O_RDONLY, 0);
    CHECK(110, ram0 >= 0);
    CHECK(111, u_ioctl(ram0, BLKGETSIZE, (unsigned long)&size) == -EFBIG);
    CHECK(112, u_ioctl(ram0, BLKGETSIZE64, (unsigned long)&size64) == 0 && size64 == 1ull << 41);
    CHECK(113, u_ioctl(ram0, 0x12FF, 0) == -25); /* no driver ioctl: ENOTTY */
    long ram1 = u_open("/dev/ram1", O_RDONLY, 0);
    memset(buf, 1, 4096);
    CHECK(114, ram1 >= 0 && u_pread(ram1, buf, 4096, 1 << 20) == 4096 && buf[0] == 0 && !memcmp(buf, buf + 1, 4095));

    /* Nodes of absent devices create them on open: ram40 (256 minors per
     * RAM disk in this boot) and loop12 (max_loop was not given). */
    long mk = u_mknod("/ram40", S_IFBLK | 0600, (1 << 8) | (0x2800 << 12));
    CHECK(115, mk == 0 || mk == -EEXIST);
    long ram40 = u_open("/ram40", O_RDONLY, 0);
    CHECK(116, ram40 >= 0 && read_file("/sys/block/ram40/size", buf, sizeof(buf)) > 0 &&
                   !memcmp(buf, "4294967296\n", 11));
    u_close(ram40);
    mk = u_mknod("/loop12", S_IFBLK | 0600, (7 << 8) | 12);
    CHECK(117, mk == 0 || mk == -EEXIST);
    long lo12 = u_open("/loop12", O_RDWR, 0);
    CHECK(118, lo12 >= 0 && u_ioctl(lo12, LOOP_GET_STATUS64, (unsigned long)&info) == -ENXIO);

    /* Direct I/O over a block device: loop12 on ram1, written through the
     * loop and read back from the RAM disk. */
    long ram1_rw = u_open("/dev/ram1", O_RDWR, 0);
    CHECK(119, ram1_rw >= 0 && u_ioctl(lo12, LOOP_SET_FD, ram1_rw) == 0);
    CHECK(120, u_ioctl(lo12, LOOP_SET_DIRECT_IO, 1) == 0);
    CHECK(121, read_file("/sys/block/loop12/loop/dio", buf, sizeof(buf)) == 2 && buf[0] == '1');
    for (unsigned i = 0; i < 4096; i++)
        buf[i] = (char)(i * 13);
    CHECK(122, u_pwrite(lo12, buf, 4096, 8192) == 4096 && u_ioctl(lo12, BLKFLSBUF, 0) == 0);
    CHECK(123, u_pread(ram1_rw, file_buf, 4096, 8192) == 4096 && !memcmp(buf, file_buf, 4096));
    CHECK(124, u_pread(lo12, file_buf, 4096, 8192) == 4096 && !memcmp(buf, file_buf, 4096));
    CHECK(125, u_ioctl(lo12, LOOP_CLR_FD, 0) == 0);
    u_close(lo12);
    CHECK(126, u_ioctl(ctl, LOOP_CTL_REMOVE, 12) == 0);

    /* Detach; the descriptors of loop0 stay usable for the status call. */
    u_close(lo0_ro);
    CHECK(130, u_ioctl(lo0, LOOP_CLR_FD, 0) == 0);
    CHECK(131, u_ioctl(lo0, LOOP_CLR_FD, 0) == -ENXIO);
    CHECK(132, u_ioctl(lo0, BLKGETSIZE64, (unsigned long)&size64) == 0 && size64 == 0);
    return 0;
}
