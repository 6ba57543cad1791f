#pragma once
// The serial records exchanged with user space: configuration (60 bytes),
// counters (80 bytes), RS-485 (32 bytes) and ISO 7816 (40 bytes) settings.
#include <norix/types.h>

struct serial_struct {
    int type;
    int line;
    unsigned int port;
    int irq;
    int flags;
    int xmit_fifo_size;
    int custom_divisor;
    int baud_base;
    unsigned short close_delay;
    char io_type;
    char reserved_char[1];
    int hub6;
    unsigned short closing_wait;
    unsigned short closing_wait2;
    u32 iomem_base; // a 32-bit address in this ABI
    unsigned short iomem_reg_shift;
    unsigned int port_high;
    u32 iomap_base;
};
static_assert(sizeof(struct serial_struct) == 60);

#define ASYNC_CLOSING_WAIT_INF 0
#define ASYNC_CLOSING_WAIT_NONE 65535

struct serial_icounter_struct {
    int cts, dsr, rng, dcd;
    int rx, tx;
    int frame, overrun, parity, brk;
    int buf_overrun;
    int reserved[9];
};
static_assert(sizeof(struct serial_icounter_struct) == 80);

struct serial_rs485 {
    u32 flags;
#define SER_RS485_ENABLED 0x001
#define SER_RS485_RTS_ON_SEND 0x002
#define SER_RS485_RTS_AFTER_SEND 0x004
#define SER_RS485_RX_DURING_TX 0x010
#define SER_RS485_TERMINATE_BUS 0x020
#define SER_RS485_ADDRB 0x040
#define SER_RS485_ADDR_RECV 0x080
#define SER_RS485_ADDR_DEST 0x100
#define SER_RS485_LEGACY_FLAGS 0x037
    u32 delay_rts_before_send;
    u32 delay_rts_after_send;
    union {
        u32 padding[5];
        struct {
            u8 addr_recv;
            u8 addr_dest;
            u8 padding0[2];
            u32 padding1[4];
        };
    };
};
static_assert(sizeof(struct serial_rs485) == 32);

struct serial_iso7816 {
    u32 flags;
    u32 tg;
    u32 sc_fi;
    u32 sc_di;
    u32 clk;
    u32 reserved[5];
};
static_assert(sizeof(struct serial_iso7816) == 40);
