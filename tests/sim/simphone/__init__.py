"""The simulated iPhone and its USB multiplexer.

One process serves one or more phones described by a scenario file: the
multiplexer socket (usbmux), lockdown with pairing and TLS sessions, AFC over a
folder tree, the heartbeat and syslog relay services, direct network lockdown
listeners on loopback addresses, link shaping and fault injection.

Only the Python standard library and python3-cryptography are used.
"""
