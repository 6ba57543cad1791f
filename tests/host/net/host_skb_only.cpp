// Without the device core linked in, no device is ever freed.
struct net;
struct net_device;
void netdev_freemem(struct net_device *dev) {}
// No device names exist either.
struct net_device *dev_get_by_name(struct net *net, const char *name) { return nullptr; }
