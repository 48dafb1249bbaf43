#!/usr/bin/env python3
"""Plots a reverb preset's energy decay curve (the 500 Hz - 2 kHz band,
Schroeder's integral of its impulse response) as a PNG.

    scripts/bench/reverb_edc.py [PRESET] [OUT.png] [BUILD_DIR]

PRESET defaults to CONCERTHALL, OUT.png to build/release/reverb_edc.png and
BUILD_DIR to build/release. The curve comes from
BUILD_DIR/bench/qv_reverb_measure --edc PRESET; the dashed line falls by
60 dB in the preset's decay time. Grid: 10 dB and 0.5 s. The PNG is written
with zlib alone, so nothing beyond python3 is needed.
"""
import os
import struct
import subprocess
import sys
import zlib

W, H = 800, 500
LEFT, RIGHT, TOP, BOTTOM = 50, 20, 20, 40
FLOOR_DB = -80.0

# 3x5 digits and a minus sign for the axis labels.
GLYPHS = {
    "0": ["111", "101", "101", "101", "111"], "1": ["010", "110", "010", "010", "111"],
    "2": ["111", "001", "111", "100", "111"], "3": ["111", "001", "111", "001", "111"],
    "4": ["101", "101", "111", "001", "001"], "5": ["111", "100", "111", "001", "111"],
    "6": ["111", "100", "111", "101", "111"], "7": ["111", "001", "010", "010", "010"],
    "8": ["111", "101", "111", "101", "111"], "9": ["111", "101", "111", "001", "111"],
    "-": ["000", "000", "111", "000", "000"], ".": ["000", "000", "000", "000", "010"],
}


def main():
    preset = sys.argv[1] if len(sys.argv) > 1 else "CONCERTHALL"
    build = sys.argv[3] if len(sys.argv) > 3 else "build/release"
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(build, "reverb_edc.png")
    text = subprocess.run([os.path.join(build, "bench", "qv_reverb_measure"), "--edc", preset],
                          check=True, capture_output=True, text=True).stdout
    head, points = None, []
    for line in text.splitlines():
        if line.startswith("#"):
            head = dict(f.split("=") for f in line.split()[2:])
        elif line.strip():
            t, db = line.split()
            points.append((float(t), float(db)))
    decay = float(head["decay_s"])
    span = max(t for t, _ in points)
    px = [[(255, 255, 255)] * W for _ in range(H)]

    def x_of(t):
        return LEFT + int((W - LEFT - RIGHT - 1) * t / span)

    def y_of(db):
        return TOP + int((H - TOP - BOTTOM - 1) * min(max(db, FLOOR_DB), 0.0) / FLOOR_DB)

    def put(x, y, c):
        if 0 <= x < W and 0 <= y < H:
            px[y][x] = c

    def label(x, y, s, c=(0, 0, 0)):
        for i, ch in enumerate(s):
            for r, row in enumerate(GLYPHS.get(ch, ["000"] * 5)):
                for k, bit in enumerate(row):
                    if bit == "1":
                        for dy in range(2):
                            for dx in range(2):
                                put(x + i * 8 + k * 2 + dx, y + r * 2 + dy, c)

    grey = (215, 215, 215)
    for db in range(0, int(FLOOR_DB) - 1, -10):
        for x in range(LEFT, W - RIGHT):
            put(x, y_of(db), grey)
        label(8, y_of(db) - 5, str(db))
    t = 0.0
    while t <= span + 1e-9:
        for y in range(TOP, H - BOTTOM):
            put(x_of(t), y, grey)
        label(x_of(t) - 8, H - BOTTOM + 8, "%.1f" % t)
        t += 0.5
    # The decay time's line: -60 dB at the decay time, dashed.
    for x in range(LEFT, W - RIGHT):
        tt = (x - LEFT) / (W - LEFT - RIGHT - 1) * span
        if (x // 6) % 2 == 0:
            put(x, y_of(-60.0 * tt / decay), (200, 60, 60))
    # The measured curve, two pixels thick, joined point to point.
    prev = None
    for tt, db in points:
        cur = (x_of(tt), y_of(db))
        if prev is not None:
            steps = max(abs(cur[0] - prev[0]), abs(cur[1] - prev[1]), 1)
            for s in range(steps + 1):
                x = prev[0] + (cur[0] - prev[0]) * s // steps
                y = prev[1] + (cur[1] - prev[1]) * s // steps
                for d in (0, 1):
                    put(x, y + d, (20, 60, 180))
        prev = cur
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(out, "wb") as f:
        f.write(png)
    print("%s: %s decay_s=%.2f rt60_s=%s" % (out, preset, decay, head.get("rt60_s")))


if __name__ == "__main__":
    main()
