"""What the phone side observed, as JSON lines in <state-dir>/events.jsonl."""

import json
import logging
import threading
import time

log = logging.getLogger("phonesim")


class EventLog:
    """Appends one JSON object per line; every line is written whole and flushed."""

    def __init__(self, path):
        self._path = path
        self._lock = threading.Lock()
        self._seq = 0
        self._file = open(path, "a", encoding="utf-8") if path else None

    def emit(self, event, phone=None, **fields):
        with self._lock:
            self._seq += 1
            rec = {"seq": self._seq, "t": round(time.time(), 6), "event": event}
            if phone is not None:
                rec["phone"] = phone
            rec.update(fields)
            line = json.dumps(rec, default=_jsonable, sort_keys=False)
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()
        log.debug("event %s", line)

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None


def _jsonable(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    return str(value)
