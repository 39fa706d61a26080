#!/usr/bin/python3
"""Writes the small coefficient set the tests convert with.

FIRFilter.dat        63-tap Kaiser-windowed half-band low-pass, taps sum to 1
                     (the upsampler doubles after zero-stuffing, so unity gain).
IIRFilter.dat        8th-order Butterworth low-pass at 0.45 of the output
                     Nyquist as four direct-form-II sections, unity DC gain.
NoiseShapingCoeff.dat  second-order NTF (1 - z^-1)^2: n = (2, -1), d = 0.

Quick to run and flat enough at low frequencies for level checks to hold
within a few thousandths of a dB. Not meant for listening.

Run from anywhere: python3 make_test_coeffs.py [output folder]
"""
import os
import sys

import numpy as np
from scipy import signal


def write_fir(path):
    taps = 63
    h = signal.firwin(taps, 0.5, window=("kaiser", 8.0))
    h = h / h.sum()
    with open(path, "w", newline="\n") as f:
        f.write(f"{taps}\n")
        for v in h:
            f.write(f"{v:.17e}\n")


def write_iir(path):
    sos = signal.butter(8, 0.45, output="sos")
    # Force an exact unity DC gain by scaling the first section.
    dc = np.prod([(s[0] + s[1] + s[2]) / (s[3] + s[4] + s[5]) for s in sos])
    sos[0, :3] /= dc
    with open(path, "w", newline="\n") as f:
        f.write(f"{len(sos)}\n")
        f.write("Butterworth order 8, cut-off 0.45 of the output Nyquist\n")
        blocks = []
        for b0, b1, b2, a0, a1, a2 in sos:
            # w = c0*x - c1*w1 - c2*w2 ; y = c3*w + c4*w1 + c5*w2
            c = [1.0, a1 / a0, a2 / a0, b0 / a0, b1 / a0, b2 / a0]
            blocks.append("".join(f"{v:.17e}\n" for v in c))
        f.write("\n".join(blocks))


def write_ns(path):
    n = [2.0, -1.0]
    d = [0.0, 0.0]
    with open(path, "w", newline="\n") as f:
        f.write(f"{len(n)}\n")
        for v in n:
            f.write(f"{v:.1f}\n")
        f.write("0\n")
        for v in reversed(d):  # d[M-1] first
            f.write(f"{v:.1f}\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.abspath(__file__))
    write_fir(os.path.join(out, "FIRFilter.dat"))
    write_iir(os.path.join(out, "IIRFilter.dat"))
    write_ns(os.path.join(out, "NoiseShapingCoeff.dat"))


if __name__ == "__main__":
    main()
