#!/usr/bin/env python3
"""Writes the image decoders' test images and fuzz seeds into tests/vision/image/fuzz/seeds.

PNG and JPEG files (the JPEG ones without chroma subsampling, so the samples stay near the
drawing) come from Debian's own tools (netpbm's pnmtopng and libjpeg-turbo's cjpeg), so the
decoders are checked against encoders other than ours; PSD, Radiance HDR and Softimage PIC, which
no Debian tool writes, are laid out here byte by byte (PSD and PIC to show that they are refused).
Every picture is the 13 x 9 gradient (x * 7 + y * 13 + c * 50) mod 256 of
tests/vision/image/image_decode_test.cpp, which checks the decoded samples. Needs the packages
netpbm and libjpeg-turbo-progs; run from anywhere:
    tools/images/make-image-seeds.py
"""
import pathlib
import struct
import subprocess

W, H = 13, 9
OUT = pathlib.Path(__file__).resolve().parents[2] / "tests/vision/image/fuzz/seeds"


def gradient(x, y, c):
    return (x * 7 + y * 13 + c * 50) % 256


def rgb_rows():
    return [[[gradient(x, y, c) for c in range(3)] for x in range(W)] for y in range(H)]


def ppm():
    body = bytes(v for row in rgb_rows() for px in row for v in px)
    return b"P6\n%d %d\n255\n" % (W, H) + body


def run(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def psd():
    # Header, three empty sections (colour table, resources, layers), raw planar channels.
    head = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, H, W, 8, 3)
    planes = bytes(gradient(x, y, c) for c in range(3) for y in range(H) for x in range(W))
    return head + struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + planes


def hdr():
    # Flat RGBE pixels with exponent 128: each mantissa m stands for m / 256.
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %d +X %d\n" % (H, W)
    body = bytes(v for row in rgb_rows() for px in row for v in px + [128])
    return head + body


def pic():
    # Magic, version, comment, "PICT", size, aspect ratio, fields (3: full frame), padding; then one
    # uncompressed packet of 8-bit red, green and blue.
    head = struct.pack(">If80s4sHHfHH", 0x5380F634, 3.71, b"", b"PICT", W, H, 1.0, 3, 0)
    packet = bytes([0, 8, 0, 0x80 | 0x40 | 0x20])
    body = bytes(v for row in rgb_rows() for px in row for v in px)
    return head + packet + body


def main():
    image = ppm()
    # The transparent PNG marks the colour of the first pixel.
    transparent = "rgb:%02x/%02x/%02x" % tuple(gradient(0, 0, c) for c in range(3))
    files = {
        "netpbm-rgb.png": run(["pnmtopng", "-force"], image),
        "netpbm-rgb16.png": run(["pnmtopng", "-force"], run(["pnmdepth", "65535"], image)),
        "netpbm-palette.png": run(["pnmtopng"], image),
        "netpbm-interlaced.png": run(["pnmtopng", "-force", "-interlace"], image),
        "netpbm-transparent.png": run(["pnmtopng", "-force", "-transparent", transparent], image),
        "netpbm-bilevel.png": run(["pnmtopng"], run(["pamditherbw", "-threshold"], run(["ppmtopgm"], image))),
        "netpbm-baseline.jpg": run(["cjpeg", "-quality", "90", "-sample", "1x1"], image),
        "netpbm-progressive.jpg": run(["cjpeg", "-quality", "90", "-sample", "1x1", "-progressive"], image),
        "netpbm-grey.jpg": run(["cjpeg", "-quality", "90", "-sample", "1x1", "-grayscale"], image),
        "netpbm-arithmetic.jpg": run(["cjpeg", "-quality", "90", "-sample", "1x1", "-arithmetic"], image),
        "rgb.psd": psd(),
        "rgb.hdr": hdr(),
        "rgb.pic": pic(),
    }
    for name, data in files.items():
        (OUT / name).write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()

