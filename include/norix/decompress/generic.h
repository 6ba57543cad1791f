#pragma once
// The boot-image decompressors share one calling convention.
//
// inbuf, len: the whole compressed input in memory; or inbuf NULL and the
//   input pulled through fill(buffer, size), which returns the bytes placed
//   (0 or negative: no more input, or a read failure).
// flush(buffer, size): takes the output and returns the bytes consumed;
//   anything short of size aborts. Without flush the output goes to outbuf,
//   which the caller has made large enough.
// posp: when not NULL, receives how much input the compressed stream took,
//   so that a caller can find what follows it.
// error(message): called once with a message when decompression fails.
// Result: 0 on success, negative on failure.
#include <norix/types.h>

typedef int (*decompress_fn)(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                             long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                             void (*error)(const char *x));

struct compress_format {
    unsigned char magic[2];
    const char *name;
    decompress_fn decompressor;
};

// The decompressor for data starting with `inbuf`'s two magic bytes, or NULL.
// *name (when name is not NULL) receives the format's name or NULL.
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

// One front end per format.
int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
           long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
           void (*error)(const char *x));
int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
            long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
            void (*error)(const char *x));
int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
           long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
           void (*error)(const char *x));
int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
         long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
         void (*error)(const char *x));
int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
          long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
          void (*error)(const char *x));
int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
          long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
          void (*error)(const char *x));
int unzstd(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
           long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
           void (*error)(const char *x));

// The same with a bound on the output written to outbuf (when flush is NULL).
int __gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
             long (*flush)(void *, unsigned long), unsigned char *outbuf, long out_len, long *posp,
             void (*error)(const char *x));
int __unzstd(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
             long (*flush)(void *, unsigned long), unsigned char *outbuf, long out_len, long *posp,
             void (*error)(const char *x));
