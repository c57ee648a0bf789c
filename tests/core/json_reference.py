"""Reference results of Python's json module for the codec's differential test.

Each input line is "E <hex> <typed>" (compact text written by our encoder,
and the value it was made from in the codec-free form read by read_typed) or
"D <hex>" (raw bytes for our decoder). Each output line answers one input:
  E -> the hex of four texts separated by blanks: compact ASCII, indent 2,
       indent 2 with sorted keys, indent 2 without ASCII escaping; then
       "same" when loading the text gave exactly the typed value, else
       "differs"
  D -> "OK <hex of the compact ASCII dump>", "ERR", or "SKIP" for values our
       codec deliberately does not share (integers beyond 64 bits, lone
       surrogates, nesting beyond our limit)
"""
import json
import math
import struct
import sys

MAX_DEPTH = 512


def outside_shared_range(value, depth=0):
    if depth > MAX_DEPTH:
        return True
    if isinstance(value, bool):
        return False
    if isinstance(value, int):
        return not (-(2 ** 63) <= value < 2 ** 63)
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, list):
        return any(outside_shared_range(v, depth + 1) for v in value)
    if isinstance(value, dict):
        return any(outside_shared_range(k, depth + 1) or outside_shared_range(v, depth + 1)
                   for k, v in value.items())
    return False


def read_typed(text, pos=0):
    """n, t, f; i<decimal>; d<hex of the IEEE bits>; s<hex of UTF-8>;
    a<count>; items; o<count>; key and value pairs."""
    kind = text[pos]
    pos += 1
    if kind in "ntf":
        return {"n": None, "t": True, "f": False}[kind], pos
    end = text.index(";", pos)
    body, pos = text[pos:end], end + 1
    if kind == "i":
        return int(body), pos
    if kind == "d":
        return struct.unpack(">d", bytes.fromhex(body))[0], pos
    if kind == "s":
        return bytes.fromhex(body).decode("utf-8"), pos
    items = []
    for _ in range(int(body) * (2 if kind == "o" else 1)):
        item, pos = read_typed(text, pos)
        items.append(item)
    if kind == "a":
        return items, pos
    return dict(zip(items[0::2], items[1::2])), pos


def same(a, b):
    """Equal in kind, order and bits (-0.0 is not 0.0; NaN is NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or struct.pack(">d", a) == struct.pack(">d", b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


def hexed(text):
    return text.encode("utf-8", "surrogatepass").hex()


def main():
    out = []
    for line in sys.stdin.read().splitlines():
        kind, _, payload = line.partition(" ")
        if kind == "E":
            payload, _, typed = payload.partition(" ")
            value = json.loads(bytes.fromhex(payload).decode("ascii"))
            out.append(" ".join(hexed(t) for t in (
                json.dumps(value, separators=(",", ":"), ensure_ascii=True),
                json.dumps(value, indent=2),
                json.dumps(value, indent=2, sort_keys=True),
                json.dumps(value, indent=2, ensure_ascii=False),
            )) + (" same" if same(value, read_typed(typed)[0]) else " differs"))
        else:
            text = bytes.fromhex(payload).decode("utf-8", errors="ignore")
            try:
                value = json.loads(text)
            except (ValueError, RecursionError):
                out.append("ERR")
                continue
            if outside_shared_range(value):
                out.append("SKIP")
            else:
                out.append("OK " + hexed(json.dumps(value, separators=(",", ":"), ensure_ascii=True)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
