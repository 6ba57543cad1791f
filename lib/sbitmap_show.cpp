// The state of scalable bitmaps and their queues as text, for debugging
// files.
#include <norix/sbitmap.h>
#include <norix/seq_file.h>
#include <norix/bitops.h>

static unsigned int cleared_weight(const struct sbitmap *sb)
{
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned int depth = __map_depth(sb, (int)i);
        weight += hweight_long(READ_ONCE(sb->map[i].cleared) & (~0UL >> (BITS_PER_LONG - depth)));
    }
    return weight;
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
    seq_printf(m, "depth=%u\n", sb->depth);
    seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
    seq_printf(m, "cleared=%u\n", cleared_weight(sb));
    seq_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
    seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

static void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
    if ((offset & 0xf) == 0) {
        if (offset != 0)
            seq_putc(m, '\n');
        seq_printf(m, "%08x:", offset);
    }
    if ((offset & 0x1) == 0)
        seq_putc(m, ' ');
    seq_printf(m, "%02x", byte);
}

void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
    u8 byte = 0;
    unsigned int byte_bits = 0;
    unsigned int offset = 0;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
        unsigned int word_bits = __map_depth(sb, i);

        while (word_bits > 0) {
            unsigned int bits = min(8 - byte_bits, word_bits);
            byte |= (u8)((word & ((1UL << bits) - 1)) << byte_bits);
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset, byte);
                byte = 0;
                byte_bits = 0;
                offset++;
            }
            word >>= bits;
            word_bits -= bits;
        }
    }
    if (byte_bits) {
        emit_byte(m, offset, byte);
        offset++;
    }
    if (offset)
        seq_putc(m, '\n');
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
    sbitmap_show(&sbq->sb, m);

    seq_puts(m, "alloc_hint={");
    bool first = true;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (!first)
            seq_puts(m, ", ");
        first = false;
        seq_printf(m, "%u", *per_cpu_ptr(sbq->sb.alloc_hint, cpu));
    }
    seq_puts(m, "}\n");

    seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
    seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
    seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

    seq_puts(m, "ws={\n");
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        struct sbq_wait_state *ws = &sbq->ws[i];
        seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&ws->wait) ? "active" : "inactive");
    }
    seq_puts(m, "}\n");

    seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
    seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}
