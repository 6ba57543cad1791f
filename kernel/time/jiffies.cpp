#include <norix/jiffies.h>

volatile unsigned long jiffies;
