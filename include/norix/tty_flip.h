#pragma once
// Flip buffers: the chain of chunks through which a driver hands received
// characters, with an optional status byte each, to the line discipline.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/mutex.h>
#include <norix/llist.h>
#include <norix/workqueue.h>

struct tty_port;
struct tty_struct;
struct tty_ldisc;

// Status bytes of received characters.
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

#define TTY_BUFFER_PAGE (((PAGE_SIZE - sizeof(struct tty_buffer)) / 2) & ~0xFFu)

struct tty_buffer {
    union {
        struct tty_buffer *next;
        struct llist_node free;
    };
    unsigned int used;
    unsigned int size;
    unsigned int commit;
    unsigned int read;
    bool flags;
    unsigned long data[0];
};

static inline u8 *char_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return ((u8 *)b->data) + ofs; }
static inline u8 *flag_buf_ptr(struct tty_buffer *b, unsigned int ofs) { return char_buf_ptr(b, ofs) + b->size; }

struct tty_bufhead {
    struct tty_buffer *head;
    struct work_struct work;
    struct mutex lock;
    atomic_t priority;
    struct tty_buffer sentinel;
    struct llist_head free;
    atomic_t mem_used;
    int mem_limit;
    struct tty_buffer *tail;
};

unsigned int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
                                      size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
size_t tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars, size_t size);
int tty_buffer_set_limit(struct tty_port *port, int limit);
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

static inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, u8 flag,
                                                       size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}

static inline size_t tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
                                                  size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}

static inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

int tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag);
