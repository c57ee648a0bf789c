"""Reference results of Python's json module for the codec's differential test.

Each input line is "E <hex>" (compact text written by our encoder) or
"D <hex>" (raw bytes for our decoder). Each output line answers one input:
  E -> the hex of four texts separated by blanks: compact ASCII, indent 2,
       indent 2 with sorted keys, indent 2 without ASCII escaping
  D -> "OK <hex of the compact ASCII dump>", "ERR", or "SKIP" for values our
       codec deliberately does not share (integers beyond 64 bits, lone
       surrogates, nesting beyond our limit)
"""
import json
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


def hexed(text):
    return text.encode("utf-8", "surrogatepass").hex()


def main():
    out = []
    for line in sys.stdin.read().splitlines():
        kind, _, payload = line.partition(" ")
        data = bytes.fromhex(payload)
        if kind == "E":
            value = json.loads(data.decode("ascii"))
            out.append(" ".join(hexed(t) for t in (
                json.dumps(value, separators=(",", ":"), ensure_ascii=True),
                json.dumps(value, indent=2),
                json.dumps(value, indent=2, sort_keys=True),
                json.dumps(value, indent=2, ensure_ascii=False),
            )))
        else:
            text = data.decode("utf-8", errors="ignore")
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
