#!/usr/bin/env python3
"""Generates the page's artwork: web/assets/icon.png, web/assets/bg.jpg and its
small copy web/assets/bg-1024.jpg (what the default window draws).

Pure Python for the drawing (no imaging library needed); the PNG is written
directly with zlib, the JPEG through ImageMagick's `convert` from a PPM.
The generated files are committed; the page never runs this script.

    python3 tools/make-art.py [--out web/assets]
"""
import argparse
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

COAL = (13, 11, 10)
VDM = (255, 106, 26)
VDM2 = (255, 138, 61)
GOLD = (245, 197, 66)


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(lerp(a, b, t) for a, b in zip(c1, c2))


def clamp01(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def smooth(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3 - 2 * t)


# ---------------------------------------------------------------- PNG writer

def write_png(path, width, height, rgba):
    def chunk(tag, data):
        c = struct.pack('>I', len(data)) + tag + data
        return c + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

    raw = bytearray()
    stride = width * 4
    for y in range(height):
        raw.append(0)
        raw.extend(rgba[y * stride:(y + 1) * stride])
    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(raw), 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


# ---------------------------------------------------------------- the logo

def point_in_poly(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def make_icon(path, size=256, ss=4):
    """A gold-framed diamond holding an ember 'V' over a dark face."""
    c = size / 2.0
    outer = [(c, 6), (size - 6, c), (c, size - 6), (6, c)]
    frame = [(c, 20), (size - 20, c), (c, size - 20), (20, c)]
    # The V: two slanted strokes meeting low in the diamond, with a flame tip.
    v_shape = [(66, 84), (100, 84), (128, 150), (156, 84), (190, 84), (138, 196), (118, 196)]
    flame = [(128, 40), (146, 70), (138, 96), (128, 86), (118, 96), (110, 70)]

    out = bytearray(size * size * 4)
    step = 1.0 / ss
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    px = x + (sx + 0.5) * step
                    py = y + (sy + 0.5) * step
                    if not point_in_poly(px, py, outer):
                        continue
                    if not point_in_poly(px, py, frame):
                        # Gold frame, lighter at the top.
                        col = mix((255, 227, 154), (185, 123, 18), py / size)
                    elif point_in_poly(px, py, v_shape) or point_in_poly(px, py, flame):
                        t = py / size
                        col = mix((255, 190, 90), VDM, smooth(0.2, 0.55, t))
                        col = mix(col, (214, 72, 11), smooth(0.55, 0.8, t))
                    else:
                        # Dark face with an ember glow under the V.
                        d = math.hypot(px - c, py - 150) / size
                        glow = clamp01(1 - d * 2.6) ** 2
                        col = mix((22, 16, 13), (120, 40, 8), glow * 0.8)
                    acc[0] += col[0]
                    acc[1] += col[1]
                    acc[2] += col[2]
                    acc[3] += 1
            n = ss * ss
            i = (y * size + x) * 4
            if acc[3]:
                out[i] = int(acc[0] / acc[3] + 0.5)
                out[i + 1] = int(acc[1] / acc[3] + 0.5)
                out[i + 2] = int(acc[2] / acc[3] + 0.5)
                out[i + 3] = int(255 * acc[3] / n + 0.5)
    write_png(path, size, size, out)


# ---------------------------------------------------------------- background

def ridge(x, seed, base, amp, freqs):
    h = base
    for k, (f, a) in enumerate(freqs):
        h += amp * a * math.sin(x * f + seed * (k + 1) * 1.7)
    return h


def make_background(path, width=1920, height=1080, quality=80):
    rnd = random.Random(7172)
    sun_x, sun_y = 0.70 * width, 0.60 * height

    layers = [
        # (base y, amplitude, frequencies, colour, rim strength)
        (0.58, 0.050, [(3.1, 1.0), (7.3, 0.45), (17.0, 0.15)], (46, 24, 16), 0.55),
        (0.68, 0.060, [(2.3, 1.0), (5.9, 0.5), (13.0, 0.2), (31.0, 0.06)], (27, 15, 11), 0.35),
        (0.80, 0.045, [(1.7, 1.0), (4.1, 0.6), (11.0, 0.25), (37.0, 0.05)], (15, 10, 8), 0.18),
    ]
    heights = []
    for li, (base, amp, freqs, _, _) in enumerate(layers):
        heights.append([ridge(x / width * math.pi, li + 1, base, amp, freqs) * height for x in range(width)])

    # A watchtower on the far ridge, standing against the glow.
    tower_x0, tower_x1 = int(0.845 * width), int(0.855 * width)
    tower_top = min(heights[0][tower_x0:tower_x1]) - 0.07 * height
    roof_h = 0.025 * height

    def in_tower(x, y):
        if tower_x0 <= x < tower_x1 and y >= tower_top:
            return True
        cx = (tower_x0 + tower_x1) / 2.0
        half = (tower_x1 - tower_x0) / 2.0 + 6
        if tower_top - roof_h <= y < tower_top:
            w = half * (y - (tower_top - roof_h)) / roof_h
            return abs(x - cx) <= w
        return False

    buf = bytearray(width * height * 3)
    top = (10, 8, 8)
    mid = (58, 22, 10)
    horizon = (190, 70, 18)
    for y in range(height):
        ty = y / height
        sky_row = mix(top, mid, smooth(0.0, 0.45, ty))
        sky_row = mix(sky_row, horizon, smooth(0.35, 0.62, ty) * 0.65)
        for x in range(width):
            dx = (x - sun_x) / width
            dy = (y - sun_y) / height
            d = math.sqrt(dx * dx * 0.8 + dy * dy * 2.2)
            glow = math.exp(-d * 5.5)
            core = math.exp(-d * 22.0)
            r = sky_row[0] + 150 * glow + 110 * core
            g = sky_row[1] + 60 * glow + 95 * core
            b = sky_row[2] + 14 * glow + 40 * core
            if in_tower(x, y):
                r, g, b = 30, 16, 11
            # Ridges, far to near; each edge anti-aliased over one pixel and
            # rimmed with light from the glow.
            for li in range(len(layers)):
                hy = heights[li][x]
                cover = clamp01(y - hy + 0.5)
                if cover <= 0:
                    continue
                col = layers[li][3]
                depth = clamp01((y - hy) / (0.35 * height))
                rim = layers[li][4] * math.exp(-(y - hy) / 6.0) * (0.35 + glow * 1.8)
                lr = col[0] * (1 - 0.5 * depth) + 255 * rim
                lg = col[1] * (1 - 0.5 * depth) + 120 * rim
                lb = col[2] * (1 - 0.5 * depth) + 40 * rim
                r, g, b = lerp(r, lr, cover), lerp(g, lg, cover), lerp(b, lb, cover)
            # Mist over the lowest ground.
            mist = smooth(0.78, 1.0, ty) * 0.35
            r, g, b = lerp(r, COAL[0], mist), lerp(g, COAL[1], mist), lerp(b, COAL[2], mist)
            n = (rnd.random() - 0.5) * 3.0  # dither against banding
            i = (y * width + x) * 3
            buf[i] = max(0, min(255, int(r + n)))
            buf[i + 1] = max(0, min(255, int(g + n)))
            buf[i + 2] = max(0, min(255, int(b + n)))

    # Embers drifting up from the glow.
    for _ in range(260):
        ex = rnd.gauss(0.70, 0.16) * width
        ey = rnd.uniform(0.05, 0.75) * height
        rad = rnd.uniform(0.8, 2.6)
        heat = rnd.random()
        col = mix(VDM, GOLD, heat)
        bright = rnd.uniform(0.4, 1.0) * (1 - ey / height * 0.6)
        for yy in range(int(ey - rad * 3), int(ey + rad * 3) + 1):
            for xx in range(int(ex - rad * 3), int(ex + rad * 3) + 1):
                if not (0 <= xx < width and 0 <= yy < height):
                    continue
                d2 = ((xx - ex) ** 2 + (yy - ey) ** 2) / (rad * rad)
                a = bright * math.exp(-d2)
                if a < 0.01:
                    continue
                i = (yy * width + xx) * 3
                for k in range(3):
                    buf[i + k] = min(255, int(buf[i + k] + col[k] * a))

    convert = find_convert()
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, 'bg.ppm')
        with open(ppm, 'wb') as f:
            f.write(b'P6\n%d %d\n255\n' % (width, height))
            f.write(buf)
        subprocess.run([convert, ppm, '-strip', '-sampling-factor', '4:2:0', '-interlace', 'JPEG',
                        '-quality', str(quality), path], check=True)


def make_small_copy(src, path, width=1024, height=576):
    # Baseline, not progressive: the copy is decoded whole at every start.
    subprocess.run([find_convert(), src, '-filter', 'Lanczos', '-resize', '%dx%d!' % (width, height),
                    '-strip', '-sampling-factor', '4:2:0', '-interlace', 'none', '-quality', '90', path],
                   check=True)


def find_convert():
    for cand in ('/usr/bin/convert', shutil.which('convert') or '', shutil.which('magick') or ''):
        if not cand or not os.path.exists(cand):
            continue
        try:
            out = subprocess.run([cand, '-version'], capture_output=True, text=True).stdout
        except OSError:
            continue
        if 'ImageMagick' in out:
            return cand
    sys.exit('make-art: ImageMagick `convert` is needed to write the JPEG (apt-get install imagemagick)')


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--out', default=os.path.join(here, '..', 'web', 'assets'))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    make_icon(os.path.join(args.out, 'icon.png'))
    make_background(os.path.join(args.out, 'bg.jpg'))
    make_small_copy(os.path.join(args.out, 'bg.jpg'), os.path.join(args.out, 'bg-1024.jpg'))
    for name in ('icon.png', 'bg.jpg', 'bg-1024.jpg'):
        p = os.path.join(args.out, name)
        print('%s: %d bytes' % (os.path.normpath(p), os.path.getsize(p)))


if __name__ == '__main__':
    main()
