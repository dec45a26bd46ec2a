.pragma library

// QR Code (model 2) for the authenticator setup URI: always version 10, level L, byte mode and
// mask 000, so every payload up to 271 bytes gives the same layout and no choice is made per text.

var VERSION = 10;
var SIZE = VERSION * 4 + 17;
var DATA_CODEWORDS = 274;
var ECC_CODEWORDS = 18;
var BLOCK_DATA_LENGTHS = [68, 68, 69, 69];
var ALIGNMENT_POSITIONS = [6, 28, 50];
var MAX_PAYLOAD_BYTES = 271;
var QUIET_ZONE = 4;
var DEFAULT_SCALE = 4;
var PAYLOAD_TOO_LONG = "QR payload is too long";

// gf_exp repeats its 255 values so the sum of two logarithms needs no reduction.
var gf_exp = new Array(512);
var gf_log = new Array(256);
(function buildFieldTables() {
    var x = 1;
    for (var i = 0; i < 255; ++i) {
        gf_exp[i] = x;
        gf_log[x] = i;
        x <<= 1;
        if (x & 0x100)
            x ^= 0x11d;
    }
    for (var j = 255; j < 512; ++j)
        gf_exp[j] = gf_exp[j - 255];
    gf_log[0] = 0;
})();

function gfMultiply(a, b) {
    if (a === 0 || b === 0)
        return 0;
    return gf_exp[gf_log[a] + gf_log[b]];
}

// The engine of the window has no text encoder: a lone surrogate becomes U+FFFD, as a
// standard encoder makes it, instead of an exception.
function utf8Bytes(text) {
    var bytes = [];
    for (var i = 0; i < text.length; ++i) {
        var code = text.charCodeAt(i);
        if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
            var low = text.charCodeAt(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                ++i;
            }
        }
        if (code >= 0xd800 && code <= 0xdfff)
            code = 0xfffd;
        if (code < 0x80) {
            bytes.push(code);
        } else if (code < 0x800) {
            bytes.push(0xc0 | (code >> 6), 0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            bytes.push(0xe0 | (code >> 12), 0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f));
        } else {
            bytes.push(0xf0 | (code >> 18), 0x80 | ((code >> 12) & 0x3f),
                       0x80 | ((code >> 6) & 0x3f), 0x80 | (code & 0x3f));
        }
    }
    return bytes;
}

function dataCodewords(bytes) {
    if (bytes.length > MAX_PAYLOAD_BYTES)
        throw new Error(PAYLOAD_TOO_LONG);
    var bits = [];
    function put(value, width) {
        for (var k = width - 1; k >= 0; --k)
            bits.push((value >>> k) & 1);
    }
    put(4, 4);
    put(bytes.length, 16);
    for (var i = 0; i < bytes.length; ++i)
        put(bytes[i], 8);
    var capacity = DATA_CODEWORDS * 8;
    put(0, Math.min(4, capacity - bits.length));
    while (bits.length % 8 !== 0)
        bits.push(0);
    var codewords = [];
    for (var b = 0; b < bits.length; b += 8) {
        var value = 0;
        for (var k = 0; k < 8; ++k)
            value = (value << 1) | bits[b + k];
        codewords.push(value);
    }
    for (var pad = 0; codewords.length < DATA_CODEWORDS; ++pad)
        codewords.push(pad % 2 === 0 ? 0xec : 0x11);
    return codewords;
}

function generatorPolynomial() {
    var coefficients = [];
    for (var i = 0; i < ECC_CODEWORDS - 1; ++i)
        coefficients.push(0);
    coefficients.push(1);
    var root = 1;
    for (var round = 0; round < ECC_CODEWORDS; ++round) {
        for (var j = 0; j < ECC_CODEWORDS; ++j) {
            coefficients[j] = gfMultiply(coefficients[j], root);
            if (j + 1 < ECC_CODEWORDS)
                coefficients[j] ^= coefficients[j + 1];
        }
        root = gfMultiply(root, 2);
    }
    return coefficients;
}

function eccCodewords(block, generator) {
    var registers = [];
    for (var i = 0; i < ECC_CODEWORDS; ++i)
        registers.push(0);
    for (var d = 0; d < block.length; ++d) {
        var factor = block[d] ^ registers.shift();
        registers.push(0);
        for (var r = 0; r < ECC_CODEWORDS; ++r)
            registers[r] ^= gfMultiply(generator[r], factor);
    }
    return registers;
}

function finalCodewords(data) {
    var generator = generatorPolynomial();
    var blocks = [];
    var eccs = [];
    var start = 0;
    for (var b = 0; b < BLOCK_DATA_LENGTHS.length; ++b) {
        var block = data.slice(start, start + BLOCK_DATA_LENGTHS[b]);
        start += BLOCK_DATA_LENGTHS[b];
        blocks.push(block);
        eccs.push(eccCodewords(block, generator));
    }
    var result = [];
    for (var i = 0; i < 69; ++i) {
        for (var k = 0; k < blocks.length; ++k) {
            if (i < blocks[k].length)
                result.push(blocks[k][i]);
        }
    }
    for (var e = 0; e < ECC_CODEWORDS; ++e) {
        for (var m = 0; m < eccs.length; ++m)
            result.push(eccs[m][e]);
    }
    return result;
}

function newGrid() {
    var grid = [];
    for (var x = 0; x < SIZE; ++x) {
        var column = [];
        for (var y = 0; y < SIZE; ++y)
            column.push(false);
        grid.push(column);
    }
    return grid;
}

function encode(text) {
    var bytes = utf8Bytes(text);
    var codewords = finalCodewords(dataCodewords(bytes));
    var modules = newGrid();
    var reserved = newGrid();
    function setFunction(x, y, dark) {
        if (x < 0 || y < 0 || x >= SIZE || y >= SIZE)
            return;
        modules[x][y] = dark;
        reserved[x][y] = true;
    }

    var corners = [[0, 0], [SIZE - 7, 0], [0, SIZE - 7]];
    for (var c = 0; c < corners.length; ++c) {
        for (var dy = -1; dy <= 7; ++dy) {
            for (var dx = -1; dx <= 7; ++dx) {
                var inside = dx >= 0 && dx <= 6 && dy >= 0 && dy <= 6;
                var dark = inside && (dx === 0 || dx === 6 || dy === 0 || dy === 6
                                      || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4));
                setFunction(corners[c][0] + dx, corners[c][1] + dy, dark);
            }
        }
    }
    for (var t = 8; t <= SIZE - 9; ++t) {
        setFunction(6, t, t % 2 === 0);
        setFunction(t, 6, t % 2 === 0);
    }
    var last = ALIGNMENT_POSITIONS.length - 1;
    for (var ai = 0; ai <= last; ++ai) {
        for (var aj = 0; aj <= last; ++aj) {
            if ((ai === 0 && aj === 0) || (ai === 0 && aj === last) || (ai === last && aj === 0))
                continue;
            var cx = ALIGNMENT_POSITIONS[ai];
            var cy = ALIGNMENT_POSITIONS[aj];
            for (var ay = -2; ay <= 2; ++ay) {
                for (var ax = -2; ax <= 2; ++ax) {
                    var ring = Math.max(Math.abs(ax), Math.abs(ay));
                    setFunction(cx + ax, cy + ay, ring === 0 || ring === 2);
                }
            }
        }
    }
    setFunction(8, VERSION * 4 + 9, true);
    for (var f = 0; f <= 8; ++f) {
        if (f === 6)
            continue;
        setFunction(8, f, false);
        setFunction(f, 8, false);
    }
    for (var g = 0; g <= 7; ++g) {
        setFunction(SIZE - 1 - g, 8, false);
        setFunction(8, SIZE - 1 - g, false);
    }
    var versionBits = VERSION << 12;
    var remainder = versionBits;
    for (var vb = 17; vb >= 12; --vb) {
        if (remainder & (1 << vb))
            remainder ^= 0x1f25 << (vb - 12);
    }
    versionBits |= remainder;
    for (var v = 0; v < 18; ++v) {
        var bit = ((versionBits >>> v) & 1) === 1;
        setFunction(46 + v % 3, Math.floor(v / 3), bit);
        setFunction(Math.floor(v / 3), 46 + v % 3, bit);
    }

    var bitIndex = 0;
    var totalBits = codewords.length * 8;
    for (var right = SIZE - 1; right >= 1; right -= 2) {
        if (right === 6)
            right = 5;
        var upwards = ((right + 1) & 2) === 0;
        for (var counter = 0; counter < SIZE; ++counter) {
            var y = upwards ? SIZE - 1 - counter : counter;
            for (var side = 0; side < 2; ++side) {
                var x = right - side;
                if (reserved[x][y])
                    continue;
                var value = false;
                if (bitIndex < totalBits)
                    value = ((codewords[bitIndex >>> 3] >>> (7 - (bitIndex & 7))) & 1) === 1;
                ++bitIndex;
                if ((x + y) % 2 === 0)
                    value = !value;
                modules[x][y] = value;
            }
        }
    }

    var formatData = 8; // level L (01) and mask 000
    var formatRemainder = formatData << 10;
    for (var fb = 14; fb >= 10; --fb) {
        if (formatRemainder & (1 << fb))
            formatRemainder ^= 0x537 << (fb - 10);
    }
    var format = ((formatData << 10) | formatRemainder) ^ 0x5412;
    for (var i = 0; i < 15; ++i) {
        var on = ((format >>> i) & 1) === 1;
        if (i <= 5)
            setFunction(8, i, on);
        else if (i === 6)
            setFunction(8, 7, on);
        else if (i === 7)
            setFunction(8, 8, on);
        else if (i === 8)
            setFunction(7, 8, on);
        else
            setFunction(14 - i, 8, on);
        if (i <= 7)
            setFunction(SIZE - 1 - i, 8, on);
        else
            setFunction(8, SIZE - 15 + i, on);
    }
    setFunction(8, VERSION * 4 + 9, true);
    return modules;
}

function toSvgText(modules, scale) {
    var extent = SIZE + 2 * QUIET_ZONE;
    var path = "";
    for (var y = 0; y < SIZE; ++y) {
        for (var x = 0; x < SIZE; ++x) {
            if (modules[x][y])
                path += "M" + (x + QUIET_ZONE) + "," + (y + QUIET_ZONE) + "h1v1h-1z";
        }
    }
    var pixels = extent * scale;
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + extent + " " + extent
        + "\" width=\"" + pixels + "\" height=\"" + pixels
        + "\" role=\"img\" aria-label=\"Authenticator setup QR code\">"
        + "<rect width=\"" + extent + "\" height=\"" + extent + "\" fill=\"#fff\"/>"
        + "<path d=\"" + path + "\" fill=\"#000\"/></svg>";
}

function textOf(value) {
    return value === undefined || value === null ? "" : String(value);
}

var VFQRCode = {
    toSvg: function (text, scale) {
        var pixelsPerModule = Number(scale);
        if (!pixelsPerModule || isNaN(pixelsPerModule))
            pixelsPerModule = DEFAULT_SCALE;
        return toSvgText(encode(textOf(text)), pixelsPerModule);
    },
    renderSvg: function (container, text, options) {
        var scale = options && typeof options.scale === "number" && isFinite(options.scale)
            ? options.scale : DEFAULT_SCALE;
        container.innerHTML = toSvgText(encode(textOf(text)), scale);
    }
};
