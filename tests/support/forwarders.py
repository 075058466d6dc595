"""A forwarder's target as the loader reads it, for the tests that check the
parts list-exports writes: split at the last dot; after it, '#' makes the
rest an ordinal, read as C's atoi reads it."""
import re


def c_atoi(text):
    """C's atoi of bytes, held to a 32-bit int: white space, a sign, the digits."""
    m = re.match(rb"[ \t\n\v\f\r]*([+-]?)([0-9]*)", text)
    value = int(m.group(2) or b"0") * (-1 if m.group(1) == b"-" else 1)
    return max(-(1 << 31), min((1 << 31) - 1, value))


def split_forwarder(target):
    """(module, name, ordinal) of a forwarder's bytes; all None without a dot."""
    if b"." not in target:
        return None, None, None
    module, rest = target.rsplit(b".", 1)
    if rest.startswith(b"#"):
        return module, None, c_atoi(rest[1:])
    return module, rest, None
