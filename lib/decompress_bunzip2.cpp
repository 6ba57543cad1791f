// bzip2 decoder: one Burrows-Wheeler block at a time, Huffman decoding with
// limit/base tables, 4 KiB input and output buffers and one block buffer.
// Input that ends early reads as zero bits, which runs into one of the
// bounded checks instead of past any buffer.
#include <norix/decompress/generic.h>
#include <norix/init.h>
#include <norix/slab.h>
#include <norix/string.h>

#define MAX_GROUPS 6
#define GROUP_SIZE 50    // symbols per selector
#define MAX_HUFCODE_BITS 20
#define MAX_SYMBOLS 258
#define SYMBOL_RUNA 0
#define SYMBOL_RUNB 1

#define RETVAL_OK 0
#define RETVAL_LAST_BLOCK (-1)
#define RETVAL_NOT_BZIP_DATA (-2)
#define RETVAL_UNEXPECTED_INPUT_EOF (-3)
#define RETVAL_UNEXPECTED_OUTPUT_EOF (-4)
#define RETVAL_DATA_ERROR (-5)
#define RETVAL_OUT_OF_MEMORY (-6)
#define RETVAL_OBSOLETE_INPUT (-7)

#define BZIP2_IOBUF_SIZE 4096

struct group_data {
    // Indexed by code length (1 to 20); limit has a sentinel after maxLen.
    int limit[MAX_HUFCODE_BITS + 2];
    int base[MAX_HUFCODE_BITS + 1];
    int permute[MAX_SYMBOLS];
    int minLen, maxLen;
};

struct bunzip_data {
    int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
    long (*fill)(void *, unsigned long);
    long inbufCount, inbufPos;
    unsigned char *inbuf;
    unsigned int inbufBitCount, inbufBits;
    unsigned int crc32Table[256], headerCRC, totalCRC, writeCRC;
    unsigned int *dbuf, dbufSize;
    unsigned char selectors[32768];
    struct group_data groups[MAX_GROUPS];
    int io_error;
    int byteCount[256];
    unsigned char symToByte[256], mtfSymbol[256];
};

// The next bits_wanted bits of input, most significant first.
static unsigned int __init get_bits(struct bunzip_data *bd, char bits_wanted)
{
    unsigned int bits = 0;

    while (bd->inbufBitCount < (unsigned)bits_wanted) {
        if (bd->inbufPos == bd->inbufCount) {
            if (bd->io_error)
                return 0;
            long n = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
            if (n <= 0) {
                // Keep the buffer looking empty so that no reader goes on.
                bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
                return 0;
            }
            bd->inbufCount = n;
            bd->inbufPos = 0;
        }
        // Keep at most 24 bits in the reservoir so the shift cannot overflow.
        if (bd->inbufBitCount >= 24) {
            bits = bd->inbufBits & ((1u << bd->inbufBitCount) - 1);
            bits_wanted -= bd->inbufBitCount;
            bits <<= bits_wanted;
            bd->inbufBitCount = 0;
        }
        bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
        bd->inbufBitCount += 8;
    }
    bd->inbufBitCount -= bits_wanted;
    bits |= (bd->inbufBits >> bd->inbufBitCount) & ((1u << bits_wanted) - 1);
    return bits;
}

// Decode one block into dbuf and set up the inverse transform.
static int __init get_next_block(struct bunzip_data *bd)
{
    struct group_data *hufGroup = nullptr;
    int *base = nullptr;
    int *limit = nullptr;
    int dbufCount, nextSym, dbufSize, groupCount, selector, i, j, k, t, runPos, symCount, symTotal,
        nSelectors, byteCount[256];
    unsigned char uc, symToByte[256], mtfSymbol[256], *selectors;
    unsigned int *dbuf, origPtr;

    dbuf = bd->dbuf;
    dbufSize = bd->dbufSize;
    selectors = bd->selectors;

    // 48-bit block signature and the block's CRC.
    i = get_bits(bd, 24);
    j = get_bits(bd, 24);
    bd->headerCRC = get_bits(bd, 32);
    if (i == 0x177245 && j == 0x385090)
        return RETVAL_LAST_BLOCK;
    if (i != 0x314159 || j != 0x265359)
        return RETVAL_NOT_BZIP_DATA;
    // Randomised blocks come from writers too old to support.
    if (get_bits(bd, 1))
        return RETVAL_OBSOLETE_INPUT;
    origPtr = get_bits(bd, 24);
    if (origPtr >= (unsigned)dbufSize)
        return RETVAL_DATA_ERROR;

    // Which of the 256 byte values occur: a 16-bit mask of 16-value ranges,
    // then a mask per used range.
    t = get_bits(bd, 16);
    symTotal = 0;
    for (i = 0; i < 16; i++) {
        if (t & (1 << (15 - i))) {
            k = get_bits(bd, 16);
            for (j = 0; j < 16; j++)
                if (k & (1 << (15 - j)))
                    symToByte[symTotal++] = (16 * i) + j;
        }
    }

    groupCount = get_bits(bd, 3);
    if (groupCount < 2 || groupCount > MAX_GROUPS)
        return RETVAL_DATA_ERROR;

    // Selectors, unary coded through a move-to-front list of the groups.
    nSelectors = get_bits(bd, 15);
    if (!nSelectors)
        return RETVAL_DATA_ERROR;
    for (i = 0; i < groupCount; i++)
        mtfSymbol[i] = i;
    for (i = 0; i < nSelectors; i++) {
        for (j = 0; get_bits(bd, 1); j++)
            if (j >= groupCount - 1)
                return RETVAL_DATA_ERROR;
        uc = mtfSymbol[j];
        for (; j; j--)
            mtfSymbol[j] = mtfSymbol[j - 1];
        mtfSymbol[0] = selectors[i] = uc;
    }

    // Code lengths and decoding tables per group. Two symbols more than the
    // byte values: RUNA/RUNB replace literal 0, and the end-of-block symbol.
    symCount = symTotal + 2;
    for (j = 0; j < groupCount; j++) {
        unsigned char length[MAX_SYMBOLS];
        int temp[MAX_HUFCODE_BITS + 1];
        int minLen, maxLen, pp;

        t = get_bits(bd, 5) - 1;
        for (i = 0; i < symCount; i++) {
            for (;;) {
                if (((unsigned)t) > (MAX_HUFCODE_BITS - 1))
                    return RETVAL_DATA_ERROR;
                // 0x: stop (the second bit is given back); 10: +1; 11: -1.
                k = get_bits(bd, 2);
                if (k < 2) {
                    bd->inbufBitCount++;
                    break;
                }
                t += (((k + 1) & 2) - 1);
            }
            length[i] = t + 1;
        }
        minLen = maxLen = length[0];
        for (i = 1; i < symCount; i++) {
            if (length[i] > maxLen)
                maxLen = length[i];
            else if (length[i] < minLen)
                minLen = length[i];
        }

        hufGroup = bd->groups + j;
        hufGroup->minLen = minLen;
        hufGroup->maxLen = maxLen;
        base = hufGroup->base;
        limit = hufGroup->limit;
        pp = 0;
        for (i = minLen; i <= maxLen; i++) {
            temp[i] = limit[i] = 0;
            for (t = 0; t < symCount; t++)
                if (length[t] == i)
                    hufGroup->permute[pp++] = t;
        }
        for (i = 0; i < symCount; i++)
            temp[length[i]]++;
        pp = t = 0;
        for (i = minLen; i < maxLen; i++) {
            pp += temp[i];
            limit[i] = (pp << (maxLen - i)) - 1;
            pp <<= 1;
            base[i + 1] = pp - (t += temp[i]);
        }
        limit[maxLen + 1] = __INT_MAX__;
        limit[maxLen] = pp + temp[maxLen] - 1;
        base[minLen] = 0;
    }

    // The symbol loop: Huffman symbols to move-to-front indexes to bytes,
    // with RUNA/RUNB runs of the front byte.
    for (i = 0; i < 256; i++) {
        byteCount[i] = 0;
        mtfSymbol[i] = (unsigned char)i;
    }
    runPos = dbufCount = symCount = selector = 0;
    for (;;) {
        if (!(symCount--)) {
            symCount = GROUP_SIZE - 1;
            if (selector >= nSelectors)
                return RETVAL_DATA_ERROR;
            hufGroup = bd->groups + selectors[selector++];
            base = hufGroup->base;
            limit = hufGroup->limit;
        }
        // Read maxLen bits at once and give back what the code did not use.
        while (bd->inbufBitCount < (unsigned)hufGroup->maxLen) {
            if (bd->inbufPos == bd->inbufCount) {
                j = get_bits(bd, hufGroup->maxLen);
                goto got_huff_bits;
            }
            bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
            bd->inbufBitCount += 8;
        }
        bd->inbufBitCount -= hufGroup->maxLen;
        j = (bd->inbufBits >> bd->inbufBitCount) & ((1 << hufGroup->maxLen) - 1);
    got_huff_bits:
        i = hufGroup->minLen;
        while (j > limit[i])
            ++i;
        bd->inbufBitCount += (hufGroup->maxLen - i);
        if ((i > hufGroup->maxLen) ||
            (((unsigned)(j = (j >> (hufGroup->maxLen - i)) - base[i])) >= MAX_SYMBOLS))
            return RETVAL_DATA_ERROR;
        nextSym = hufGroup->permute[j];

        if (((unsigned)nextSym) <= SYMBOL_RUNB) {
            if (!runPos) {
                runPos = 1;
                t = 0;
            }
            // Bijective base 2: RUNA adds runPos, RUNB twice that.
            t += (runPos << nextSym);
            // A run this long cannot fit any block; stop before it overflows.
            if (t > dbufSize)
                return RETVAL_DATA_ERROR;
            runPos <<= 1;
            continue;
        }
        if (runPos) {
            runPos = 0;
            if (dbufCount + t > dbufSize)
                return RETVAL_DATA_ERROR;
            uc = symToByte[mtfSymbol[0]];
            byteCount[uc] += t;
            while (t--)
                dbuf[dbufCount++] = uc;
        }
        if (nextSym > symTotal)
            break;

        if (dbufCount >= dbufSize)
            return RETVAL_DATA_ERROR;
        i = nextSym - 1;
        uc = mtfSymbol[i];
        for (; i; i--)
            mtfSymbol[i] = mtfSymbol[i - 1];
        mtfSymbol[0] = uc;
        uc = symToByte[uc];
        byteCount[uc]++;
        dbuf[dbufCount++] = (unsigned int)uc;
    }

    // Inverse transform set-up: each entry learns the index of its successor.
    j = 0;
    for (i = 0; i < 256; i++) {
        k = j + byteCount[i];
        byteCount[i] = j;
        j = k;
    }
    for (i = 0; i < dbufCount; i++) {
        uc = (unsigned char)(dbuf[i] & 0xff);
        dbuf[byteCount[uc]] |= (i << 8);
        byteCount[uc]++;
    }

    if (dbufCount) {
        if (origPtr >= (unsigned)dbufCount)
            return RETVAL_DATA_ERROR;
        bd->writePos = dbuf[origPtr];
        bd->writeCurrent = (unsigned char)(bd->writePos & 0xff);
        bd->writePos >>= 8;
        bd->writeRunCountdown = 5;
    }
    bd->writeCount = dbufCount;
    return RETVAL_OK;
}

// Produce up to len bytes of output; returns the count, or a negative
// result once the stream is done or broken.
static int __init read_bunzip(struct bunzip_data *bd, unsigned char *outbuf, int len)
{
    const unsigned int *dbuf;
    int pos, xcurrent, previous, gotcount;

    if (bd->writeCount < 0)
        return bd->writeCount;

    gotcount = 0;
    dbuf = bd->dbuf;
    pos = bd->writePos;
    xcurrent = bd->writeCurrent;

    if (bd->writeCopies) {
        --bd->writeCopies;
        for (;;) {
            if (gotcount >= len) {
                bd->writePos = pos;
                bd->writeCurrent = xcurrent;
                bd->writeCopies++;
                return len;
            }
            outbuf[gotcount++] = xcurrent;
            bd->writeCRC = (bd->writeCRC << 8) ^ bd->crc32Table[(bd->writeCRC >> 24) ^ xcurrent];
            if (bd->writeCopies) {
                --bd->writeCopies;
                continue;
            }
        decode_next_byte:
            if (!bd->writeCount--)
                break;
            previous = xcurrent;
            pos = dbuf[pos];
            xcurrent = pos & 0xff;
            pos >>= 8;
            // After four equal bytes the next one is a repeat count.
            if (--bd->writeRunCountdown) {
                if (xcurrent != previous)
                    bd->writeRunCountdown = 4;
            } else {
                bd->writeCopies = xcurrent;
                xcurrent = previous;
                bd->writeRunCountdown = 5;
                if (!bd->writeCopies)
                    goto decode_next_byte;
                --bd->writeCopies;
            }
        }
        // End of block: check its CRC and fold it into the stream's.
        bd->writeCRC = ~bd->writeCRC;
        bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
        if (bd->writeCRC != bd->headerCRC) {
            bd->totalCRC = bd->headerCRC + 1;
            return RETVAL_LAST_BLOCK;
        }
    }

    {
        int i = get_next_block(bd);
        if (i) {
            bd->writeCount = i;
            return gotcount ? gotcount : i;
        }
    }
    bd->writeCRC = 0xffffffffu;
    pos = bd->writePos;
    xcurrent = bd->writeCurrent;
    goto decode_next_byte;
}

static long __init nofill(void *buf, unsigned long len) { return -1; }

static int __init start_bunzip(struct bunzip_data **bdp, void *inbuf, long len,
                               long (*fill)(void *, unsigned long))
{
    struct bunzip_data *bd;
    unsigned int i, j, c;
    const unsigned int BZh0 = (((unsigned int)'B') << 24) + (((unsigned int)'Z') << 16) +
                              (((unsigned int)'h') << 8) + (unsigned int)'0';

    i = sizeof(struct bunzip_data);
    bd = *bdp = static_cast<struct bunzip_data *>(kzalloc(i, GFP_KERNEL));
    if (!bd)
        return RETVAL_OUT_OF_MEMORY;
    // In-memory input is used first; fill is asked only when it runs out.
    bd->inbuf = static_cast<unsigned char *>(inbuf);
    bd->inbufCount = len;
    if (fill != nullptr)
        bd->fill = fill;
    else
        bd->fill = nofill;

    for (i = 0; i < 256; i++) {
        c = i << 24;
        for (j = 8; j; j--)
            c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : (c << 1);
        bd->crc32Table[i] = c;
    }

    // "BZh" and the block size in units of 100000 bytes.
    i = get_bits(bd, 32);
    if (((unsigned int)(i - BZh0 - 1)) >= 9)
        return RETVAL_NOT_BZIP_DATA;

    bd->dbufSize = 100000 * (i - BZh0);
    bd->dbuf = static_cast<unsigned int *>(kvmalloc(bd->dbufSize * sizeof(int), GFP_KERNEL));
    if (!bd->dbuf)
        return RETVAL_OUT_OF_MEMORY;
    return RETVAL_OK;
}

int __init bunzip2(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
                   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
                   void (*error)(const char *x))
{
    struct bunzip_data *bd = nullptr;
    int i = -1;
    unsigned char *inbuf;

    if (flush)
        outbuf = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));

    if (!outbuf) {
        error("Could not allocate output buffer");
        return RETVAL_OUT_OF_MEMORY;
    }
    if (buf)
        inbuf = buf;
    else
        inbuf = static_cast<unsigned char *>(kmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL));
    if (!inbuf) {
        error("Could not allocate input buffer");
        i = RETVAL_OUT_OF_MEMORY;
        goto exit_0;
    }
    i = start_bunzip(&bd, inbuf, buf ? len : 0, fill);
    if (!i) {
        for (;;) {
            i = read_bunzip(bd, outbuf, BZIP2_IOBUF_SIZE);
            if (i <= 0)
                break;
            if (!flush)
                outbuf += i;
            else if (i != flush(outbuf, i)) {
                error("Compressed file ends unexpectedly");
                i = RETVAL_UNEXPECTED_OUTPUT_EOF;
                break;
            }
        }
    }
    // The end-of-stream marker carries the stream CRC in headerCRC.
    if (i == RETVAL_LAST_BLOCK) {
        if (bd->headerCRC != bd->totalCRC)
            error("Data integrity error when decompressing.");
        else
            i = RETVAL_OK;
    }
    if (bd) {
        kvfree(bd->dbuf);
        if (pos)
            *pos = bd->inbufPos;
        kfree(bd);
    }
    if (!buf)
        kfree(inbuf);
exit_0:
    if (flush)
        kfree(outbuf);
    return i;
}
