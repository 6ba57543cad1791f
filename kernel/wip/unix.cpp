// Placeholders for calls the packet family makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/netdevice.h>

// Hardware address lists: unicast and multicast filters are not kept yet.
__weak int dev_uc_add(struct net_device *dev, const unsigned char *addr) { return -EOPNOTSUPP; }
__weak int dev_uc_del(struct net_device *dev, const unsigned char *addr) { return -ENOENT; }
__weak int dev_mc_add(struct net_device *dev, const unsigned char *addr) { return -EOPNOTSUPP; }
__weak int dev_mc_del(struct net_device *dev, const unsigned char *addr) { return -ENOENT; }
