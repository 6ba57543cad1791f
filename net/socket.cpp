// The socket layer's start-up: socket buffers first, at core level, so
// that every later subsystem can build packets.
#include <norix/skbuff.h>
#include <norix/init.h>

static int __init sock_init(void)
{
    skb_init();
    return 0;
}
core_initcall(sock_init);
