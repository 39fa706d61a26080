#!/usr/bin/python3
"""Designs coefficients/FIRFilter.dat, the 2x interpolation low-pass of the
high-precision path, and prints its measured figures.

The filter runs at twice the source rate after zero-stuffing, at every
doubling stage, with the same taps. Figures are relative to its own rate fs2:
  pass band 0 .. 0.22675 fs2 (0.4535 of the source rate, 20 kHz at 44.1 kHz),
            ripple within +-1e-6 dB around 1 (flat enough for a null test
            against the source to reach the modulator's noise)
  stop band 0.25 .. 0.5 fs2 (from half the source rate), >= 200 dB down
The taps sum to 1: the path doubles every stage's output, which undoes the
halving that zero-stuffing gives a tone.

Method: linear-phase (type I, odd J) minimax approximation by Lawson's
iteratively reweighted least squares on a dense grid, with the gain at DC
held at exactly 1. scipy's Remez exchange does not converge at 200 dB; the
least-squares solve stays accurate because only the residual on the grid
matters, not the (ill-conditioned) coefficients themselves.

J = 479 (J + 1 = 480 = 2^5 * 3 * 5): J = 471 just meets these figures with
no margin; 480 keeps every transform length (J + 1) * 2^(k+1) a fast FFTW
size. See coefficients/README.md.

Usage: design_fir.py [--plot PNG]   (writes ../FIRFilter.dat next to design/)
Deterministic: the same numpy/LAPACK gives the same file, byte for byte.
"""
import os
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import math
import sys

import numpy as np

J = 479
PASS_EDGE = 0.22675
STOP_EDGE = 0.25
PASS_RIPPLE_DB = 1e-6
STOP_ATTEN_DB = 200.0
ITERATIONS = 60
GRID_PER_TAP = 24
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "FIRFilter.dat")


def design(j):
    """Returns the j taps (j odd) of the minimax low-pass, h[0] first."""
    m = (j - 1) // 2
    dp = 10.0 ** (PASS_RIPPLE_DB / 20.0) - 1.0
    ds = 10.0 ** (-STOP_ATTEN_DB / 20.0)
    points = GRID_PER_TAP * m
    fpass = np.linspace(0.0, PASS_EDGE, int(points * PASS_EDGE / 0.5) + 2)
    fstop = np.linspace(STOP_EDGE, 0.5, int(points * (0.5 - STOP_EDGE) / 0.5) + 2)
    f = np.concatenate([fpass, fstop])
    desired = np.concatenate([np.ones_like(fpass), np.zeros_like(fstop)])
    # Errors weighted by their limits: 1.0 means exactly at the limit.
    limit = np.concatenate([np.full_like(fpass, 1.0 / dp), np.full_like(fstop, 1.0 / ds)])
    # A(w) = a0 + sum_k a_k cos(k w) with a0 = 1 - sum a_k, so A(0) = 1:
    # A(w) - 1 = sum_k a_k (cos(k w) - 1).
    k = np.arange(1, m + 1)
    basis = np.cos(2.0 * np.pi * np.outer(f, k)) - 1.0
    target = desired - 1.0
    lawson = np.full(f.shape, 1.0 / f.size)
    best_err, best = None, None
    for _ in range(ITERATIONS):
        w = limit * np.sqrt(lawson)
        a, *_ = np.linalg.lstsq(basis * w[:, None], target * w, rcond=None)
        err = np.abs(basis @ a - target) * limit
        if best_err is None or err.max() < best_err:
            best_err, best = err.max(), a
        lawson = lawson * err
        lawson /= lawson.sum()
    a0 = 1.0 - math.fsum(best)
    half = best / 2.0
    h = np.concatenate([half[::-1], [a0], half])
    return h, best_err



def write_taps(h, path):
    """Prints the taps with 17 significant digits, then sets the centre tap
    so the printed taps, read back, sum to 1 as closely as doubles allow."""
    lines = ["%.16e" % v for v in h]
    centre = len(h) // 2
    for _ in range(4):
        vals = [float(s) for s in lines]
        others = math.fsum(vals[:centre] + vals[centre + 1:])
        lines[centre] = "%.16e" % (1.0 - others)
    with open(path, "w", newline="\n") as out:
        out.write("%d\n" % len(h))
        out.write("\n".join(lines) + "\n")


def read_taps(path):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0])
    taps = np.array([float(s) for s in lines[1:1 + count]])
    assert len(taps) == count and lines[1 + count:] == [""], "tap count mismatch"
    return taps


def figures(h, nfft=1 << 21):
    spectrum = np.abs(np.fft.rfft(h, nfft))
    f = np.arange(spectrum.size) / nfft
    db = 20.0 * np.log10(np.maximum(spectrum, 1e-300))
    passband = db[f <= PASS_EDGE]
    stopband = db[f >= STOP_EDGE]
    return {
        "pass_max_db": passband.max(),
        "pass_min_db": passband.min(),
        "stop_atten_db": -stopband.max(),
        "half_gain_hz_at_44k1": f[np.argmax(db < -6.0206)] * 88200.0,
        "f": f,
        "db": db,
    }


def plot(h, fig, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    f = fig["f"] * 88200.0
    db = fig["db"]
    figure, (whole, zoom) = plt.subplots(1, 2, figsize=(12, 4.5))
    whole.plot(f / 1000.0, db, lw=0.6, color="tab:blue")
    whole.axvline(20.0, color="gray", ls="--", lw=0.8)
    whole.axvline(22.05, color="gray", ls=":", lw=0.8)
    whole.axhline(-STOP_ATTEN_DB, color="tab:red", ls="--", lw=0.8)
    whole.set_xlim(0, 44.1)
    whole.set_ylim(-260, 10)
    whole.set_xlabel("frequency at a 44.1 kHz source (kHz); filter rate 88.2 kHz")
    whole.set_ylabel("gain (dB)")
    whole.set_title("FIRFilter.dat, J = %d: response" % len(h))
    whole.grid(alpha=0.3)
    sel = f <= 21000.0
    zoom.plot(f[sel] / 1000.0, db[sel], lw=0.8, color="tab:blue")
    zoom.axhline(PASS_RIPPLE_DB, color="tab:red", ls="--", lw=0.8)
    zoom.axhline(-PASS_RIPPLE_DB, color="tab:red", ls="--", lw=0.8)
    zoom.axvline(20.0, color="gray", ls="--", lw=0.8)
    zoom.set_xlim(0, 21)
    zoom.set_ylim(-1.6e-6, 1.6e-6)
    zoom.set_xlabel("frequency (kHz)")
    zoom.set_ylabel("gain (dB)")
    zoom.set_title("pass band (limits +-%g dB)" % PASS_RIPPLE_DB)
    zoom.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print("plot: %s" % path)


def main(argv):
    h, err = design(J)
    write_taps(h, OUT)
    taps = read_taps(OUT)
    total = math.fsum(taps)
    symmetric = bool(np.all(taps == taps[::-1]))
    fig = figures(taps)
    print("wrote %s" % os.path.normpath(OUT))
    print("taps J = %d (J+1 = %d), symmetric: %s, sum - 1 = %.3g" % (len(taps), len(taps) + 1, symmetric, total - 1.0))
    print("design error / limit: %.3f" % err)
    print("pass band 0..%g fs2: %+.2e .. %+.2e dB" % (PASS_EDGE, fig["pass_min_db"], fig["pass_max_db"]))
    print("stop band %g..0.5 fs2: %.1f dB down" % (STOP_EDGE, fig["stop_atten_db"]))
    print("-6 dB at %.1f Hz (44.1 kHz source); delay per stage %d samples at its output rate" % (fig["half_gain_hz_at_44k1"], (len(taps) - 1) // 2))
    ok = (symmetric and abs(total - 1.0) < 1e-12 and len(taps) % 2 == 1
          and fig["pass_max_db"] <= PASS_RIPPLE_DB and fig["pass_min_db"] >= -PASS_RIPPLE_DB
          and fig["stop_atten_db"] >= STOP_ATTEN_DB)
    if "--plot" in argv:
        plot(taps, fig, argv[argv.index("--plot") + 1])
    print("figures met" if ok else "FIGURES NOT MET")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
