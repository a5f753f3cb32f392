#!/usr/bin/env python3
"""Writes the seed inputs of datafile_file_fuzz into fuzz/corpus/datafile_file_fuzz.

The seeds are the committed data files (the inputs of datafile_fuzz and the reader fixtures of
tests/data/datafile) and files made for a line reader: lines just below, at and above the longest
line the store's read routine delivers (2565 bytes), NULs inside and at the start of a line, CR LF
endings, files that cross the reader's first block (16384 bytes) and its refills, and the same
files encoded line by line for a decoding open.

Input layout (see datafile_file_fuzz.cpp): byte 0 the flags (bit 0 open decoded, bit 1 encode
each line before writing it, bit 2 lines of tabs in front), byte 1 the length of those lines,
then the file's bytes. Run from anywhere; the output is fixed (a seeded generator).
"""
import os
import random

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus", "datafile_file_fuzz")

DECODE, ENCODE, TABS = 1, 2, 4
LONGEST = 2565  # bytes a read delivers at most (the 2566-byte buffer less its NUL)
BLOCK = 16384

SYSTEM = b"[S-y-S-t-E-m 1]\nFILENAME = seed.dat\nNUMSECTION = 3\n\n"


def seed(name, data, flags=0, units=0):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([flags, units]) + data)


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


def key_line(rng, name, length):
    """A key line of exactly `length` bytes (LF not counted). Its value holds a run of blanks,
    which the reader narrows to one, so that it stays within its limit of 2500 characters and
    so that the part of a longer line that a second read delivers holds no "=" (it is ignored)."""
    chars = "abcXYZ019_.-"
    avail = length - len(name) - 3
    if avail < 3:
        return (name + "=" + "v" * length)[:length].encode()
    head = "v" + "".join(rng.choice(chars) for _ in range(min(1200, avail // 3)))
    tail = "".join(rng.choice(chars) for _ in range(min(1200, avail // 3)))
    return (name + " = " + head + " " * (avail - len(head) - len(tail)) + tail).encode()


def crafted():
    rng = random.Random(20261213)
    nul = (SYSTEM + b"[Nul 1]\na = before\0after\nb\0 = hidden\nc = x\0\0y\n"
           b"d = kept\n\0e = after a NUL at the start: the input ends\n")
    seed("nul_inside_and_at_line_start", nul)
    seed("nul_inside_and_at_line_start_decoded", nul, DECODE | ENCODE)

    crlf = (SYSTEM.replace(b"\n", b"\r\n") + b"[Crlf 1]\r\na = 1\r\nb =\t2 \r\r\n"
            b"c = three words\r\nCSUM = 12345\r\nL1 = after#sum\r\n\r\n[Last 2]\rx = y\r")
    seed("crlf_lines", crlf)
    seed("crlf_lines_decoded", crlf, DECODE | ENCODE)

    # Lines around the longest read: a key line cut into two reads, an LF falling right after
    # a full read, and the piece after a cut read as a line of its own.
    # Decoding works on what one read delivers, so that the rest of a longer line decodes to
    # noise: the decoded seeds keep to lines that one read takes whole.
    def at_limit(lengths):
        lines = [SYSTEM, b"[Long 1]\n"]
        for i, length in enumerate(lengths):
            lines.append(key_line(rng, "k%d" % i, length) + b"\n")
        lines.append(b"CSUM = 1\n")
        lines.append(b"x" * min(LONGEST, max(lengths)) + b"\n")
        return b"".join(lines)

    around = [LONGEST - 2, LONGEST - 1, LONGEST]
    limit = at_limit(around + [LONGEST + 1, LONGEST + 2, 2 * LONGEST, 2 * LONGEST + 1])
    seed("lines_at_the_read_limit", limit)
    seed("lines_at_the_read_limit_decoded", at_limit(around), DECODE | ENCODE)
    seed("lines_at_the_read_limit_no_final_lf", limit + key_line(rng, "tail", LONGEST + 3))

    # Files that cross the first block and later refills: many sections of lines of all
    # lengths, some long, some with CR, NUL or blanks, the end of input without LF.
    def big(size, final_lf, longest=LONGEST + 4):
        out = [SYSTEM, b"[Sec0 1]\n"]
        i = 0
        while sum(len(line) for line in out) < size:
            i += 1
            pick = rng.randrange(16)
            if pick == 0:
                out.append(b"[Sec%d %d]\n" % (rng.randrange(6), rng.randrange(3)))
            elif pick == 1:
                out.append(key_line(rng, "l%d" % i, longest - 9 + rng.randrange(10)) + b"\n")
            elif pick == 2:
                out.append(b"c%d = a\tb  c\r\n" % i)
            elif pick == 3:
                out.append(b"n%d = cut\0rest\n" % i)
            else:
                out.append(key_line(rng, "v%d" % i, 8 + rng.randrange(120)) + b"\n")
        text = b"".join(out)
        return text if final_lf else text.rstrip(b"\n")

    crossing = big(BLOCK + 2 * LONGEST, True)
    seed("crosses_the_first_block", crossing)
    seed("crosses_the_first_block_decoded", big(BLOCK + 2 * LONGEST, True, LONGEST), DECODE | ENCODE)
    seed("crosses_the_first_block_no_final_lf", big(BLOCK + LONGEST, False))

    # Short files behind lines of tabs, so that their lines stand at and around the first
    # block's end and the first refill.
    body = (SYSTEM + b"[Edge 1]\n" + key_line(rng, "at_limit", LONGEST) + b"\na = b\r\n"
            b"c = d\0e\nCSUM = 0\n" + key_line(rng, "tail", 300))
    for units in (31, 32, 64, 160, 190, 191, 192, 200):
        seed("behind_tabs_%d" % units, body, TABS, units)
    seed("behind_tabs_decoded", body, TABS | DECODE | ENCODE, 191)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        os.remove(os.path.join(OUT, name))
    committed()
    crafted()
    total = sum(os.path.getsize(os.path.join(OUT, n)) for n in os.listdir(OUT))
    print("%d seeds, %d bytes" % (len(os.listdir(OUT)), total))


if __name__ == "__main__":
    main()
