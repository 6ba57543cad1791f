#pragma once
// Files and descriptors for kernel objects that live in no directory.
struct file;
struct file_operations;
struct inode;

// On the one shared inode.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
// On an inode of its own; the context inode is accepted and not used.
struct file *anon_inode_getfile_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
                                       const struct inode *context_inode);
int anon_inode_getfd_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
                            const struct inode *context_inode);
