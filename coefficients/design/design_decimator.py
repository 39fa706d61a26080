#!/usr/bin/python3
"""Designs coefficients/DsdDecimator_DSD{64,128,256,512}.dat, the low-passes
that turn a DSD source's 1-bit stream into PCM at 8 x 44.1 kHz (352.8 kHz)
or 8 x 48 kHz (384 kHz), and prints their measured figures.

Each filter runs at the 1-bit rate fs = multiple x 44.1 kHz and keeps one
output in D = multiple / 8. Figures at the 44.1 kHz family (the 48 kHz
family uses the same taps, every edge x 48/44.1):
  pass band 0 .. 20 kHz, flat within +-0.005 dB (0.01 dB peak to peak)
  stop band from 45 kHz (49 kHz for the 48 kHz family) up to fs/2,
            >= 150 dB down: the source's shaped noise, 0 to -10 dB per
            band above 50 kHz, ends far below what a modulator adds there,
            and nothing above the output's Nyquist (176.4 kHz) aliases back.
The taps sum to 1 (the reader counts the bits as +-2: 50 % modulation is
full scale, as the program's own DSD maps full scale onto 0.5).

Method: a Kaiser-windowed sinc (scipy.signal.firwin) of the length
scipy.signal.kaiserord gives for 157 dB (it lands about 3 dB short) over the 25 kHz transition, made
odd (type I, linear phase, symmetric). The window makes the pass-band
ripple as small as the stop band, far inside the 0.01 dB asked.

Usage: design_decimator.py   (writes ../DsdDecimator_DSD<n>.dat next to design/)
Deterministic: the same numpy/scipy give the same files, byte for byte.
"""
import math
import os
import sys

import numpy as np
from scipy import signal

# One file format for every FIR this folder designs.
from design_fir import read_taps, write_taps

PASS_EDGE = 20000.0
STOP_EDGE = 45000.0
STOP_ATTEN_DB = 150.0
PASS_RIPPLE_DB = 0.005
MULTIPLES = (64, 128, 256, 512)


def design(multiple):
    fs = 44100.0 * multiple
    # kaiserord falls about 3 dB short of its target here: ask 7 dB more.
    numtaps, beta = signal.kaiserord(STOP_ATTEN_DB + 7, (STOP_EDGE - PASS_EDGE) / (fs / 2))
    numtaps |= 1
    h = signal.firwin(numtaps, (PASS_EDGE + STOP_EDGE) / 2, window=("kaiser", beta), fs=fs)
    return h / math.fsum(h), fs


def measure(h, fs):
    """Pass-band deviation (dB, min and max) and the stop band's least
    attenuation (dB) on a dense grid."""
    n = 1 << 22
    w, r = signal.freqz(h, worN=n, fs=fs)
    mag = np.abs(r)
    passband = 20 * np.log10(mag[w <= PASS_EDGE])
    stop = mag[w >= STOP_EDGE]
    return passband.min(), passband.max(), -20 * np.log10(stop.max())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    failed = False
    print("| file | taps | pass band 0-20 kHz | stop band from 45 kHz | half length (the reader centres it) |")
    print("|---|---|---|---|---|")
    for multiple in MULTIPLES:
        h, fs = design(multiple)
        path = os.path.join(here, "..", "DsdDecimator_DSD%d.dat" % multiple)
        write_taps(h, path)
        taps = read_taps(path)
        lo, hi, atten = measure(taps, fs)
        ok = (lo >= -PASS_RIPPLE_DB and hi <= PASS_RIPPLE_DB and atten >= STOP_ATTEN_DB
              and np.allclose(taps, taps[::-1], rtol=0, atol=1e-18)
              and abs(math.fsum(taps) - 1) < 1e-15)
        failed |= not ok
        print("| DsdDecimator_DSD%d.dat | %d | %+.1e .. %+.1e dB | %.1f dB | %d bits (%.1f us) |%s"
              % (multiple, len(taps), lo, hi, atten, len(taps) // 2,
                 1e6 * (len(taps) // 2) / fs, "" if ok else " FAILS"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
