#pragma once
// Direct I/O of block device files, shared by their read and write paths.
#include <norix/fs.h>
#include <norix/uio.h>

ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
