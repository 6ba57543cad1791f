#pragma once
// Whole-file (or windowed) reads into kernel memory, with writers kept out
// for the duration (fs/kernel_read_file.cpp).
#include <norix/types.h>

enum kernel_read_file_id {
    READING_UNKNOWN,
    READING_FIRMWARE,
    READING_MODULE,
    READING_KEXEC_IMAGE,
    READING_KEXEC_INITRAMFS,
    READING_POLICY,
    READING_X509_CERTIFICATE,
    READING_MAX_ID,
};

struct file;

// *buf NULL: a buffer of the file's size is allocated (vmalloc; the caller
// frees it). A non-zero offset needs both a buffer and file_size.
ssize_t kernel_read_file(struct file *file, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                         enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
                                   size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf, size_t buf_size,
                                          size_t *file_size, enum kernel_read_file_id id);
ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
                                 enum kernel_read_file_id id);
