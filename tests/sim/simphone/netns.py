"""Whether the simulator runs inside a network namespace of its own.

Network phones normally live on loopback addresses (127.x.y.z). Inside a
private network namespace (a test's veth pair between a phone namespace and
a host namespace) any address is the test's own, so phones may use them and
may announce themselves over multicast DNS without touching the machine's
real interfaces.
"""

import os


def in_private_netns():
    """True inside a namespace other than the machine's own.

    PHONESIM_NETNS names the namespace (made with `ip netns add`) that the
    test started us in; we must really be in it. Otherwise we compare with
    the first process's namespace, where the system lets us look at it.
    """
    try:
        mine = os.stat("/proc/self/ns/net").st_ino
    except OSError:
        return False
    name = os.environ.get("PHONESIM_NETNS", "")
    if name and "/" not in name:
        try:
            return os.stat(os.path.join("/run/netns", name)).st_ino == mine
        except OSError:
            return False
    try:
        return mine != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        return False


def address_allowed(addr):
    return bool(addr) and (str(addr).startswith("127.") or in_private_netns())
