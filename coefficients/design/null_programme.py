#!/usr/bin/python3
"""Writes the null test's programme: pink noise band-limited to 20 kHz
(nothing from 20 kHz up, by a brick wall in one FFT over the whole file),
at -18 dBFS RMS, stereo 64-bit float WAV at 44.1 kHz, independent channels.

  null_programme.py OUT.wav [SECONDS]

Converted by tolvane-cli and measured by `tolvane-analyze OUT.dff --source
OUT.wav --coefficients DIR`, its error_plain_db is the null test: the
output against the source with nothing removed but delay and gain.
"""
import struct
import sys

import numpy as np

RATE = 44100


def pink(n, rng):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    shape = np.zeros_like(f)
    band = (f >= 10.0) & (f < 20000.0)
    shape[band] = 1.0 / np.sqrt(f[band])
    x = np.fft.irfft(spectrum * shape, n)
    return x / np.sqrt(np.mean(x * x)) * 10 ** (-18.0 / 20.0)


def write_wav(path, channels):
    frames = np.stack(channels, axis=1).astype("<f8")
    data = frames.tobytes()
    fmt = struct.pack("<HHIIHH", 3, len(channels), RATE, RATE * 8 * len(channels), 8 * len(channels), 64)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def main(argv):
    seconds = float(argv[2]) if len(argv) > 2 else 10.0
    rng = np.random.default_rng(20270103)
    n = int(seconds * RATE)
    write_wav(argv[1], [pink(n, rng), pink(n, rng)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
