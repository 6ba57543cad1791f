// PL011 register names and the standard register layout, shared by the
// early console and the port driver. Variants lay the same registers out
// through their own offset tables.
#pragma once
#include <norix/types.h>

enum {
    REG_DR,
    REG_QZ_DMAWM,
    REG_QZ_TIMEOUT,
    REG_FR,
    REG_LCRH_RX,
    REG_LCRH_TX,
    REG_IBRD,
    REG_FBRD,
    REG_CR,
    REG_IFLS,
    REG_IMSC,
    REG_RIS,
    REG_MIS,
    REG_ICR,
    REG_DMACR,
    REG_QZ_XFCR,
    REG_QZ_XON1,
    REG_QZ_XON2,
    REG_QZ_XOFF1,
    REG_QZ_XOFF2,
    REG_QZ_ITCR,
    REG_QZ_ITIP,
    REG_QZ_ABCR,
    REG_QZ_ABIMSC,
    REG_ARRAY_SIZE,
};

inline constexpr u16 pl011_std_offsets[REG_ARRAY_SIZE] = {
    [REG_DR] = 0x00,    [REG_FR] = 0x18,   [REG_LCRH_RX] = 0x2c, [REG_LCRH_TX] = 0x2c, [REG_IBRD] = 0x24,
    [REG_FBRD] = 0x28,  [REG_CR] = 0x30,   [REG_IFLS] = 0x34,    [REG_IMSC] = 0x38,    [REG_RIS] = 0x3c,
    [REG_MIS] = 0x40,   [REG_ICR] = 0x44,  [REG_DMACR] = 0x48,
};

#define UART01x_FR_BUSY 0x008
#define UART01x_FR_TXFF 0x020
#define UART011_FR_TXFE 0x080
