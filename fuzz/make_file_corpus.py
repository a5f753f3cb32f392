#!/usr/bin/env python3
"""Writes the seed inputs of datafile_file_fuzz into fuzz/corpus/datafile_file_fuzz.

The seeds are the committed data files (the inputs of datafile_fuzz and the reader fixtures of
tests/data/datafile) and files made for a line reader: lines just below, at and above the longest
line the store's read routine delivers (2565 bytes), NULs inside and at the start of a line, CR LF
endings, files that cross the reader's first block (16384 bytes) and its refills, and the same
files encoded line by line for a decoding open.

Input layout (see datafile_file_fuzz.cpp): byte 0 the flags, byte 1 the length of the filler
lines, then the file's bytes, where runs of a byte are written as the byte, a byte 1 and a count
n (n * 16 more copies) when the flags ask for it. The seeds stay below 4096 bytes, the input
length libFuzzer starts from, while the files they make reach 40000 bytes. Run from anywhere;
the output is fixed (a seeded generator). Inputs merged in from long fuzzing runs, named
"found-<sha1>", are left in place.
"""
import os
import random

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "datafile_file_fuzz")

DECODE, ENCODE, FILLER, RUNS, FGETS = 1, 2, 4, 8, 16
LONGEST = 2565  # bytes a read delivers at most (the 2566-byte buffer less its NUL)
BLOCK = 16384

SYSTEM = b"[S-y-S-t-E-m 1]\nFILENAME = seed.dat\nNUMSECTION = 3\n\n"


def seed(name, data, flags=0, units=0):
    if flags & RUNS:
        data = runs(data)
    assert len(data) < 4094, name
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([flags, units]) + data)


def runs(data):
    """data with each run of more than 16 copies of a byte written as the byte, a byte 1 and a
    count n standing for n * 16 more copies."""
    assert b"\x01" not in data
    out = bytearray()
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        out.append(data[i])
        rest = j - i - 1
        while rest >= 16:
            n = min(255, rest // 16)
            out += bytes([1, n])
            rest -= 16 * n
        out += bytes([data[i]]) * rest
        i = j
    return bytes(out)


def committed():
    # datafile_fuzz inputs: flags byte, file name up to a NUL, then the file; its bit 0 is the
    # decoding open here too.
    src = os.path.join(ROOT, "fuzz", "corpus", "datafile_fuzz")
    for name in sorted(os.listdir(src)):
        with open(os.path.join(src, name), "rb") as f:
            data = f.read()
        text = data[data.index(b"\0", 1) + 1:] if b"\0" in data[1:] else data[1:]
        seed("from_" + name, text, data[0] & DECODE)
    fixtures = os.path.join(ROOT, "tests", "data", "datafile")
    for name in sorted(os.listdir(fixtures)):
        with open(os.path.join(fixtures, name), "rb") as f:
            seed("fixture_" + os.path.splitext(name)[0], f.read())


def key_line(name, length, fill=b"a"):
    """A key line of exactly `length` bytes (LF not counted). Its value holds a run of blanks,
    which the reader narrows to one, so that it stays within its limit of 2500 characters and
    so that the part of a longer line that a second read delivers holds no "=" (it is ignored)."""
    avail = length - len(name) - 3
    if avail < 3:
        return (name + b"=" + b"v" * length)[:length]
    head = b"v" + fill * min(1200, avail // 3)
    tail = b"t" * min(1200, avail // 3)
    return name + b" = " + head + b" " * (avail - len(head) - len(tail)) + tail


def crafted():
    rng = random.Random(20261213)
    nul = (SYSTEM + b"[Nul 1]\na = before\0after\nb\0 = hidden\nc = x\0\0y\n"
           b"d = kept\n\0e = after a NUL at the start: the input ends\n")
    seed("nul_inside_and_at_line_start", nul, FGETS)
    seed("nul_inside_and_at_line_start_decoded", nul, DECODE | ENCODE)

    crlf = (SYSTEM.replace(b"\n", b"\r\n") + b"[Crlf 1]\r\na = 1\r\nb =\t2 \r\r\n"
            b"c = three words\r\nCSUM = 12345\r\nL1 = after#sum\r\n\r\n[Last 2]\rx = y\r")
    seed("crlf_lines", crlf, FGETS)
    seed("crlf_lines_decoded", crlf, DECODE | ENCODE)

    # Lines around the longest read: a key line cut into two reads, an LF right after a full
    # read, a CR or a NUL at the last byte of a read. Decoding works on what one read delivers,
    # so that the rest of a longer line decodes to noise: the decoded seeds keep to lines that
    # one read takes whole.
    def at_limit(lengths):
        lines = [SYSTEM, b"[Long 1]\n"]
        for i, length in enumerate(lengths):
            lines.append(key_line(b"k%d" % i, length) + b"\n")
        lines.append(b"CSUM = 1\n")
        lines.append(b"x" * min(LONGEST, max(lengths)) + b"\n")
        return b"".join(lines)

    around = [LONGEST - 2, LONGEST - 1, LONGEST]
    limit = at_limit(around + [LONGEST + 1, LONGEST + 2, 2 * LONGEST, 2 * LONGEST + 1])
    seed("lines_at_the_read_limit", limit, RUNS | FGETS)
    seed("lines_at_the_read_limit_decoded", at_limit(around), DECODE | ENCODE | RUNS)
    seed("lines_at_the_read_limit_no_final_lf", limit + key_line(b"tail", LONGEST + 3), RUNS)
    ends = (SYSTEM + b"[Ends 1]\n" + key_line(b"cr", LONGEST - 1) + b"\r\n" +
            key_line(b"nul", LONGEST - 1) + b"\0\n" + key_line(b"crlf", LONGEST - 2) + b"\r\n" +
            key_line(b"cut", LONGEST) + b"\r\n")
    seed("cr_and_nul_at_the_read_limit", ends, RUNS | FGETS)

    # Files that cross the first block and later refills: sections of lines of all lengths,
    # some long, some with CR, NUL or blanks, the end of input without LF.
    def big(size, final_lf, longest=LONGEST + 4):
        out = [SYSTEM, b"[Sec0 1]\n"]
        i = 0
        while sum(len(line) for line in out) < size:
            i += 1
            pick = rng.randrange(8)
            if pick == 0:
                out.append(b"[Sec%d %d]\n" % (rng.randrange(6), rng.randrange(3)))
            elif pick <= 3:
                out.append(key_line(b"l%d" % i, longest - 9 + rng.randrange(10),
                                    b"%c" % rng.choice(b"abcXYZ019_.-")) + b"\n")
            elif pick == 4:
                out.append(b"c%d = a\tb  c\r\n" % i)
            elif pick == 5:
                out.append(b"n%d = cut\0rest\n" % i)
            else:
                out.append(key_line(b"v%d" % i, 8 + rng.randrange(120)) + b"\n")
        text = b"".join(out)
        return text if final_lf else text.rstrip(b"\n")

    seed("crosses_the_first_block", big(BLOCK + 2 * LONGEST, True), RUNS | FGETS)
    seed("crosses_the_first_block_decoded", big(BLOCK + 2 * LONGEST, True, LONGEST),
         DECODE | ENCODE | RUNS)
    seed("crosses_the_first_block_no_final_lf", big(BLOCK + LONGEST, False), RUNS)

    # Short files behind filler lines, so that their lines stand at and around the end of the
    # first block and the first refill (when less than one longest read is left).
    body = (SYSTEM + b"[Edge 1]\n" + key_line(b"at_limit", LONGEST) + b"\na = b\r\n"
            b"c = d\0e\nCSUM = 0\n" + key_line(b"tail", 300))
    for units in (31, 32, 64, 160, 190, 191, 192, 200):
        seed("behind_filler_%d" % units, body, FILLER | RUNS | (FGETS if units % 2 else 0), units)
    seed("behind_filler_decoded", body, FILLER | DECODE | ENCODE | RUNS, 191)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Inputs that long fuzzing runs found and merged in (named "found-<sha1>") are kept.
    for name in os.listdir(OUT):
        if not name.startswith("found-"):
            os.remove(os.path.join(OUT, name))
    committed()
    crafted()
    total = sum(os.path.getsize(os.path.join(OUT, n)) for n in os.listdir(OUT))
    print("%d seeds, %d bytes" % (len(os.listdir(OUT)), total))


if __name__ == "__main__":
    main()
