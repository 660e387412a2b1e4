#!/usr/bin/python3
"""Simulated iPhone(s) behind a USB multiplexer socket, for LumenBox's tests.

  /usr/bin/python3 tests/sim/phonesim.py --scenario SCEN.json --socket /tmp/x/usbmuxd \
      [--tcp-port N] [--state-dir DIR]

Prints READY on standard output once the socket listens, then serves until
SIGTERM or SIGINT. See README.md in this folder.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean when tests start us
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simphone.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
