#!/usr/bin/env python3
"""Writes the fixed vectors of the authenticator QR symbol with Python's standard library and
no client code: tests/desktop_app/qml/account/account_qr_vectors.json.

The symbol is QR Code model 2, version 10, error correction level L, byte mode, mask pattern
000, built here from the standard's tables and rules (Reed-Solomon over GF(256) by polynomial
division, BCH codes by the same division over GF(2), the zig-zag placement walked column pair
by column pair). Each vector holds the 57 rows of the symbol as strings of 0 (light) and 1
(dark), the data codewords and the error correction codewords of every block."""
import json
import os

VERSION = 10
SIZE = 4 * VERSION + 17
# Version 10, level L: two blocks of 68 data codewords and two of 69, 18 EC codewords each.
BLOCKS = [68, 68, 69, 69]
EC_PER_BLOCK = 18
DATA_CAPACITY = sum(BLOCKS)
ALIGNMENT_CENTRES = [6, 28, 50]


def gf_mul(a, b):
    """Carry-less product reduced modulo x^8 + x^4 + x^3 + x^2 + 1, bit by bit."""
    product = 0
    while b:
        if b & 1:
            product ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return product


def poly_mul(p, q):
    """Polynomials as coefficient lists, lowest degree first."""
    out = [0] * (len(p) + len(q) - 1)
    for i, a in enumerate(p):
        for j, b in enumerate(q):
            out[i + j] ^= gf_mul(a, b)
    return out


def generator(degree):
    g = [1]
    root = 1
    for _ in range(degree):
        g = poly_mul(g, [root, 1])  # (x + alpha^i); minus is plus in characteristic 2
        root = gf_mul(root, 2)
    return g


def rs_remainder(data, degree):
    """Remainder of data(x) * x^degree divided by the generator, by long division."""
    g = generator(degree)  # lowest first, monic
    # Message polynomial highest degree first, then degree zeros.
    work = list(data) + [0] * degree
    g_high = list(reversed(g))  # highest first, g_high[0] == 1
    for i in range(len(data)):
        coef = work[i]
        if coef:
            for j in range(1, len(g_high)):
                work[i + j] ^= gf_mul(g_high[j], coef)
    return work[len(data):]


def utf8(text):
    return text.encode("utf-8")


def data_codewords(payload):
    bits = []

    def put(value, width):
        for k in range(width - 1, -1, -1):
            bits.append((value >> k) & 1)

    put(0b0100, 4)
    put(len(payload), 16)
    for byte in payload:
        put(byte, 8)
    capacity_bits = DATA_CAPACITY * 8
    if len(bits) > capacity_bits:
        raise ValueError("too long")
    bits.extend([0] * min(4, capacity_bits - len(bits)))
    while len(bits) % 8:
        bits.append(0)
    out = [int("".join(map(str, bits[k:k + 8])), 2) for k in range(0, len(bits), 8)]
    pads = [0xEC, 0x11]
    while len(out) < DATA_CAPACITY:
        out.append(pads[(len(out) - len(bits) // 8) % 2])
    return out


def split_blocks(codewords):
    blocks = []
    start = 0
    for length in BLOCKS:
        blocks.append(codewords[start:start + length])
        start += length
    return blocks


def interleave(blocks, ecs):
    out = []
    for i in range(max(BLOCKS)):
        for block in blocks:
            if i < len(block):
                out.append(block[i])
    for i in range(EC_PER_BLOCK):
        for ec in ecs:
            out.append(ec[i])
    return out


def bch(value, value_bits, poly):
    """value followed by the remainder of value * x^(deg poly) modulo poly over GF(2)."""
    degree = poly.bit_length() - 1
    rem = value << degree
    for shift in range(value_bits - 1, -1, -1):
        if rem & (1 << (shift + degree)):
            rem ^= poly << shift
    return (value << degree) | rem


class Symbol:
    def __init__(self):
        # grid[row][col]: None while free, else 0 or 1 for a function module.
        self.grid = [[None] * SIZE for _ in range(SIZE)]

    def fn(self, row, col, dark):
        if 0 <= row < SIZE and 0 <= col < SIZE:
            self.grid[row][col] = 1 if dark else 0


def finder(symbol, top, left):
    for r in range(-1, 8):
        for c in range(-1, 8):
            inside = 0 <= r <= 6 and 0 <= c <= 6
            ring = max(abs(r - 3), abs(c - 3))  # Chebyshev distance from the centre
            dark = inside and ring != 2
            symbol.fn(top + r, left + c, dark)


def function_patterns(symbol):
    finder(symbol, 0, 0)
    finder(symbol, 0, SIZE - 7)
    finder(symbol, SIZE - 7, 0)
    for k in range(8, SIZE - 8):
        symbol.fn(6, k, k % 2 == 0)
        symbol.fn(k, 6, k % 2 == 0)
    for row in ALIGNMENT_CENTRES:
        for col in ALIGNMENT_CENTRES:
            if (row, col) in ((6, 6), (6, 50), (50, 6)):
                continue  # these would overlap a finder pattern
            for r in range(-2, 3):
                for c in range(-2, 3):
                    symbol.fn(row + r, col + c, max(abs(r), abs(c)) != 1)
    # Format areas, drawn later; reserve them now (light).
    for k in range(9):
        if k != 6:
            symbol.fn(8, k, 0)
            symbol.fn(k, 8, 0)
    for k in range(8):
        symbol.fn(8, SIZE - 1 - k, 0)
        symbol.fn(SIZE - 1 - k, 8, 0)
    symbol.fn(SIZE - 8, 8, 1)  # the dark module beside the lower-left finder
    version_bits = bch(VERSION, 6, 0x1F25)
    for i in range(18):
        dark = (version_bits >> i) & 1
        a, b = SIZE - 11 + i % 3, i // 3
        symbol.fn(b, a, dark)  # upper-right block: 6 rows by 3 columns
        symbol.fn(a, b, dark)  # lower-left block: 3 rows by 6 columns


def place(symbol, codewords):
    bits = [(cw >> k) & 1 for cw in codewords for k in range(7, -1, -1)]
    reserved = [[cell is not None for cell in row] for row in symbol.grid]
    index = 0
    upward = True
    col = SIZE - 1
    while col > 0:
        if col == 6:
            col -= 1
        rows = range(SIZE - 1, -1, -1) if upward else range(SIZE)
        for row in rows:
            for c in (col, col - 1):
                if reserved[row][c]:
                    continue
                bit = bits[index] if index < len(bits) else 0
                index += 1
                if (row + c) % 2 == 0:  # mask 000
                    bit ^= 1
                symbol.grid[row][c] = bit
        upward = not upward
        col -= 2
    if index != len(bits):
        raise AssertionError("free modules %d != %d bits" % (index, len(bits)))


def format_info(symbol):
    level_l = 0b01
    value = bch((level_l << 3) | 0b000, 5, 0x537) ^ 0x5412
    # Around the upper-left finder: bits 0-7 go down column 8 (skipping the timing row),
    # bits 8-14 go left along row 8 (skipping the timing column).
    column_rows = [0, 1, 2, 3, 4, 5, 7, 8]
    row_cols = [7, 5, 4, 3, 2, 1, 0]
    for i in range(15):
        dark = (value >> i) & 1
        if i < 8:
            symbol.fn(column_rows[i], 8, dark)
            symbol.fn(8, SIZE - 1 - i, dark)
        else:
            symbol.fn(8, row_cols[i - 8], dark)
            symbol.fn(SIZE - 15 + i, 8, dark)
    symbol.fn(SIZE - 8, 8, 1)
    return value


def encode(text):
    payload = utf8(text)
    data = data_codewords(payload)
    blocks = split_blocks(data)
    ecs = [rs_remainder(block, EC_PER_BLOCK) for block in blocks]
    symbol = Symbol()
    function_patterns(symbol)
    place(symbol, interleave(blocks, ecs))
    fmt = format_info(symbol)
    rows = ["".join(str(cell) for cell in row) for row in symbol.grid]
    return {
        "text": text,
        "utf8_hex": payload.hex(),
        "data_codewords_hex": bytes(data).hex(),
        "ec_codewords_hex": [bytes(ec).hex() for ec in ecs],
        "format_value": fmt,
        "rows": rows,
    }


def svg(rows, scale):
    quiet = 4
    extent = SIZE + 2 * quiet
    path = "".join("M%d,%dh1v1h-1z" % (x + quiet, y + quiet)
                   for y, row in enumerate(rows) for x, cell in enumerate(row) if cell == "1")
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" width="%d" height="%d"'
            ' role="img" aria-label="Authenticator setup QR code">'
            '<rect width="%d" height="%d" fill="#fff"/><path d="%s" fill="#000"/></svg>'
            % (extent, extent, extent * scale, extent * scale, extent, extent, path))


TEXTS = [
    "",
    "abc",
    "otpauth://totp/VorlenFile:ada%40example.com?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
    "&issuer=VorlenFile&algorithm=SHA1&digits=6&period=30",
    "x" * 271,
    "0123456789" * 27 + "Z",
    "caf\u00e9 \u00fc\u00df \u20ac \U0001F511 \U00010348 end",
    "\u00e9" * 135,
    "<b>&amp;</b>\n\t\"'",
]


def main():
    vectors = [encode(text) for text in TEXTS]
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "..", "tests", "desktop_app", "qml", "account",
                       "account_qr_vectors.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    abc = next(v for v in vectors if v["text"] == "abc")
    with open(out, "w", encoding="utf-8") as handle:
        json.dump({"symbol": "version 10, level L, byte mode, mask 000",
                   "vectors": vectors,
                   "svg_abc_scale_4": svg(abc["rows"], 4),
                   "svg_abc_scale_3": svg(abc["rows"], 3)},
                  handle, indent=1, ensure_ascii=True)
        handle.write("\n")


if __name__ == "__main__":
    main()
