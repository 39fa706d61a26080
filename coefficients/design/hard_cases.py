#!/usr/bin/python3
"""Writes the stability cases as stereo 64-bit float WAV files (44.1 kHz),
for engine_check and tolvane-cli:

  hard_cases.py OUT_DIR [SECONDS]
  hard_cases.py --concat FILE.wav [SECONDS [NAME,NAME...]]

--concat writes all cases into one file, 0.25 s of silence before each and
after the last, and beside it FILE.txt with one line per case: its name and
its first and last-plus-one source sample (engine_check -S reads it; one
file costs the channel run's leading padding once, 17.8 s of source time at
DSD2048).

Levels are of the source (1.0 = 0 dBFS); "true peak" is the peak of the
band-limited signal between samples (measured by 16x FFT interpolation),
which is what reaches the modulator after either interpolation path (the
IIR path's phase adds a little on steps). Both channels carry the same
signal except the noise cases (independent noise per channel).

Within every design's range (no sample may be limited):
  tone-6        997 Hz at -6 dBFS (the reference)
  square1k      full-scale 1 kHz square, 0 dBFS samples
  square100     full-scale 100 Hz square
  dc+ / dc-     +1.0 / -1.0
  pink-clip     pink noise hard-clipped at +-1.0, scaled so its true peak
                is +2.0 dBFS
  sine<f>-<p>   sines at 20 Hz, 997 Hz, 10 kHz, 20 kHz with a true peak of
                p dB (1.5, 2.0, 2.5): within the range where p is
  fs4-45        the fs/4 sine at 45 degrees, every sample +-0.99 (true
                peak +2.92 dBFS)
  sine997-3.1   997 Hz at +3.1 dBFS (DSD's legal maximum)
Beyond it (limited; must not restart):
  white         uniform white noise +-1.0 (true peak about +6 dBFS)
  hot-sine997   997 Hz at +12 dBFS (4.0)
  hot-sine15k   15 kHz at +12 dBFS
  hot-square5k  5 kHz square at +-4.0
  hot-white     uniform white noise +-4.0
  hot-dc        +2.0
"""
import os
import struct
import sys

import numpy as np

RATE = 44100


def write_wav(path, left, right):
    data = np.empty(2 * len(left), dtype="<f8")
    data[0::2] = left
    data[1::2] = right
    raw = data.tobytes()
    fmt = struct.pack("<HHIIHH", 3, 2, RATE, RATE * 16, 16, 64)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(raw)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(raw)) + raw)


def true_peak(x, factor=16):
    n = len(x)
    spec = np.fft.rfft(x)
    big = np.zeros(n * factor // 2 + 1, dtype=complex)
    big[: len(spec)] = spec
    return np.max(np.abs(np.fft.irfft(big, n * factor))) * factor


def pink(n, rng):
    # Voss-McCartney: 16 rows, row k renewed every 2^k samples, plus white.
    rows = rng.uniform(-1, 1, 16)
    out = np.empty(n)
    total = rows.sum()
    for t in range(n):
        k = (t & -t).bit_length() - 1 if t else 0
        if k < 16:
            total -= rows[k]
            rows[k] = rng.uniform(-1, 1)
            total += rows[k]
        out[t] = total + rng.uniform(-1, 1)
    return out - out.mean()


def cases(seconds):
    n = int(round(seconds * RATE))
    t = np.arange(n) / RATE
    rng = np.random.default_rng(20260101)
    out = {}
    sine = lambda f, amp: amp * np.sin(2 * np.pi * f * t)
    out["tone-6"] = sine(997, 10 ** (-6 / 20))
    out["square1k"] = np.where(np.mod(t * 1000, 1) < 0.5, 1.0, -1.0)
    out["square100"] = np.where(np.mod(t * 100, 1) < 0.5, 1.0, -1.0)
    out["dc+"] = np.ones(n)
    out["dc-"] = -np.ones(n)
    pinks = []
    for _ in range(2):
        p = pink(n, rng)
        p = np.clip(p / np.std(p) * 0.5, -1.0, 1.0)  # rms -6 dB, then clipped at +-1
        pinks.append(p / true_peak(p) * 10 ** (2.0 / 20))
    out["pink-clip"] = tuple(pinks)
    for p in (1.5, 2.0, 2.5):
        for f in (20, 997, 10000, 20000):
            out["sine%d-%.1f" % (f, p)] = sine(f, 10 ** (p / 20))
    k = np.arange(n)
    out["fs4-45"] = 0.99 * np.sqrt(2) * np.sin(np.pi * k / 2 + np.pi / 4)
    out["sine997-3.1"] = sine(997, 10 ** (3.1 / 20))
    out["white"] = (rng.uniform(-1, 1, n), rng.uniform(-1, 1, n))
    out["hot-sine997"] = sine(997, 4.0)
    out["hot-sine15k"] = sine(15000, 4.0)
    out["hot-square5k"] = np.where(np.mod(t * 5000, 1) < 0.5, 4.0, -4.0)
    out["hot-white"] = (rng.uniform(-4, 4, n), rng.uniform(-4, 4, n))
    out["hot-dc"] = 2.0 * np.ones(n)
    return out


def main():
    if sys.argv[1] == "--concat":
        path = sys.argv[2]
        seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
        only = sys.argv[4].split(",") if len(sys.argv) > 4 else None
        gap = np.zeros(int(0.25 * RATE))
        left, right, lines = [gap], [gap], []
        at = len(gap)
        for name, sig in cases(seconds).items():
            if only and name not in only:
                continue
            l, r = sig if isinstance(sig, tuple) else (sig, sig)
            left += [l, gap]
            right += [r, gap]
            lines.append("%s %d %d" % (name, at, at + len(l)))
            at += len(l) + len(gap)
        write_wav(path, np.concatenate(left), np.concatenate(right))
        with open(os.path.splitext(path)[0] + ".txt", "w") as f:
            f.write("\n".join(lines) + "\n")
        return
    out_dir = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    os.makedirs(out_dir, exist_ok=True)
    for name, sig in cases(seconds).items():
        left, right = sig if isinstance(sig, tuple) else (sig, sig)
        write_wav(os.path.join(out_dir, name + ".wav"), left, right)
        print("%-14s true peak %+.2f dBFS" % (name, 20 * np.log10(max(true_peak(left), true_peak(right)))))


if __name__ == "__main__":
    main()
