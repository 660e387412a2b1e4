"""Whether the simulator runs inside a network namespace of its own.

Network phones normally live on loopback addresses (127.x.y.z). Inside a
private network namespace (a test's veth pair between a phone namespace and
a host namespace) any address is the test's own, so phones may use them and
may announce themselves over multicast DNS without touching the machine's
real interfaces.
"""

import os


def in_private_netns():
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        return False


def address_allowed(addr):
    return bool(addr) and (str(addr).startswith("127.") or in_private_netns())
