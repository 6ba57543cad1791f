#pragma once
// Path names from the tree. Each result points into the caller's buffer
// (the text ends at its end, with the NUL) or is an error pointer.
#include <norix/types.h>

struct path;
struct dentry;
struct file;

// Relative to the calling task's root; " (deleted)" after an unlinked name.
char *d_path(const struct path *path, char *buf, int buflen);
// Relative to root; null when the path is not under it.
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
// Up to the root of the mount tree; -EINVAL for a detached mount.
char *d_absolute_path(const struct path *path, char *buf, int buflen);
// From the root of the dentry's file system ("//deleted" after an
// unlinked one with dentry_path).
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);
char *dentry_path(const struct dentry *dentry, char *buf, int buflen);
// Names of dentries outside any tree, for d_dname operations.
char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
