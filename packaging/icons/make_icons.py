#!/usr/bin/env python3
"""Draws the desktop icons of the window at the usual hicolor sizes.

The same drawing as the program's own icon (NimbraUpdate/res/art/make_art.py),
at each size rather than scaled from 32 pixels, so small and large icons stay
sharp. Run it in this folder; it rewrites NxN.png.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "NimbraUpdate", "res", "art"))
import make_art  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256)

if __name__ == "__main__":
    for size in SIZES:
        make_art.write_png("%dx%d.png" % (size, size), make_art.icon_pixels(size))
