"""Property-list encoding for replies: XML or binary, as the scenario asks."""

import plistlib

FORMATS = ("xml", "binary")


def dumps(obj, fmt="xml"):
    if fmt == "binary":
        return plistlib.dumps(obj, fmt=plistlib.FMT_BINARY, sort_keys=False)
    return plistlib.dumps(obj, fmt=plistlib.FMT_XML, sort_keys=False)


def loads(data):
    """Decodes XML or binary; raises ValueError on anything else."""
    try:
        obj = plistlib.loads(bytes(data))
    except Exception as e:  # plistlib raises several kinds
        raise ValueError("not a property list: %s" % e) from e
    return obj
