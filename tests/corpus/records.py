"""list-exports' JSON Lines records (shape 2) as a strict reader takes them,
and the exact bytes behind their strings.

A line must be valid UTF-8 and one JSON object with no duplicate key, no
NaN or Infinity, no number with a fraction or exponent and no lone
surrogate in any string (I-JSON, RFC 7493); its keys come in the documented
order; a string whose bytes were not UTF-8 shows one U+FFFD per invalid
byte and has its bytes in the companion field NAME_hex, present only then.
"""
import json
import os

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schema",
                      "list-exports-3.schema.json")

# Keys in their order; a companion (…_hex) only when its string was not UTF-8.
RECORD_KEYS = ["schema_version", "path", "path_hex", "size", "sha256", "machine", "magic", "export_directory_rva",
               "export_directory_size", "module", "module_hex",
               "time_date_stamp", "major_version", "minor_version", "characteristics", "base",
               "number_of_functions", "number_of_names", "address_of_functions", "address_of_names",
               "address_of_name_ordinals", "exports", "names_sorted", "ec_view", "result", "message", "stopped"]
# An ARM64X image's EC view: the record's own shape from "machine" on, with the fixups that made it.
EC_VIEW_KEYS = ["fixups"] + RECORD_KEYS[RECORD_KEYS.index("machine"):]
EXPORT_KEYS = ["ordinal", "rva", "names", "names_hex", "demangled", "demangled_hex", "kind", "forwarder",
               "forwarder_hex", "forwarder_module", "forwarder_module_hex", "forwarder_name", "forwarder_name_hex",
               "forwarder_ordinal", "resolved", "unresolved"]
COMPANIONS = {"path_hex", "module_hex", "names_hex", "demangled_hex", "forwarder_hex", "forwarder_module_hex",
              "forwarder_name_hex", "ec_view"}
# A forwarder's parts: a forwarder has its module and its name or ordinal, nothing else has them.
FORWARDER_PARTS = {"forwarder_module", "forwarder_name", "forwarder_ordinal"}

_INVALID_BYTES = {c: 0xFFFD for c in range(0xDC80, 0xDD00)}


class NotStrict(ValueError):
    pass


def shown(raw):
    """What the pane shows for bytes: well-formed UTF-8 as it is, every other byte as U+FFFD."""
    return raw.decode("utf-8", "surrogateescape").translate(_INVALID_BYTES)


def is_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def _pairs(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise NotStrict("duplicate keys %r" % keys)
    return dict(pairs)


def _refuse(what):
    def refuse(text):
        raise NotStrict("%s %s" % (what, text))
    return refuse


def _strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from _strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from _strings(v)


def parse(line):
    """The object of one line (bytes, without its LF), or NotStrict."""
    try:
        text = line.decode("utf-8")
    except UnicodeDecodeError as e:
        raise NotStrict("not UTF-8: %s" % e)
    try:
        o = json.loads(text, object_pairs_hook=_pairs, parse_constant=_refuse("not a JSON number:"),
                       parse_float=_refuse("not an integer:"))
    except json.JSONDecodeError as e:
        raise NotStrict(str(e))
    if not isinstance(o, dict):
        raise NotStrict("not an object")
    for s in _strings(o):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in s):
            raise NotStrict("a lone surrogate in %r" % s)
    _in_order(list(o), RECORD_KEYS)
    views = [o]
    if isinstance(o.get("ec_view"), dict):
        _in_order(list(o["ec_view"]), EC_VIEW_KEYS)
        views.append(o["ec_view"])
    for view in views:
        for e in view.get("exports") or []:
            if isinstance(e, dict):
                _in_order(list(e), EXPORT_KEYS)
    return o


def _in_order(keys, order):
    known = [k for k in order if k in keys]
    if keys != known:
        raise NotStrict("keys %r, not in the order %r" % (keys, known))


def read_lines(data):
    """The lines of JSON Lines output: LF-terminated, the last one too."""
    if data and not data.endswith(b"\n"):
        raise NotStrict("the output does not end with LF: %r" % data[-40:])
    return data.split(b"\n")[:-1] if data else []


def raw(holder, key):
    """The exact bytes of holder[key] (None for null): from the companion
    when there is one, which must say the same as the string; else the
    string's own UTF-8."""
    text = holder[key]
    companion = holder.get(key + "_hex")
    if companion is None:
        return None if text is None else text.encode("utf-8")
    b = bytes.fromhex(companion)
    if is_utf8(b):
        raise NotStrict("%s_hex %s is valid UTF-8: it should not be there" % (key, companion))
    if text is None or shown(b) != text:
        raise NotStrict("%s %r is not what its bytes %s show" % (key, text, companion))
    return b


def raw_names(export):
    """The exact bytes of each name of an export, in order."""
    names, companions = export["names"], export.get("names_hex")
    if companions is None:
        return [n.encode("utf-8") for n in names]
    if len(companions) != len(names):
        raise NotStrict("names_hex has %d entries for %d names" % (len(companions), len(names)))
    out = []
    for name, companion in zip(names, companions):
        out.append(raw({"n": name, "n_hex": companion}, "n"))
    return out


def load_schema():
    with open(SCHEMA, encoding="utf-8") as f:
        return json.load(f)
