#pragma once
// The namespace of a per-namespace /proc/net file, from its seq file.
#include <norix/seq_file.h>

struct net;

// The start of every per-namespace seq iterator's private state.
struct seq_net_private {
    struct net *net;
};

static inline struct net *seq_file_net(struct seq_file *seq)
{
    return static_cast<struct seq_net_private *>(seq->private_)->net;
}

// One-record files keep the namespace itself as their private pointer.
static inline struct net *seq_file_single_net(struct seq_file *seq) { return static_cast<struct net *>(seq->private_); }
