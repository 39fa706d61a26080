#!/usr/bin/python3
"""Designs coefficients/FIRFilter_<k>.dat for the upsampling steps k = 2..11
of the high-precision path and prints their measured figures.

Step k takes 2^(k-1) x the source rate fs and gives 2^k x fs. Step 1 keeps
the common FIRFilter.dat (its 2 kHz transition from 0.4535 fs to 0.5 fs is
what costs its 383 taps). From step 2 on, the input is already band-limited
to 0.4535 fs, so the step has to remove only the images zero-stuffing makes
around the input rate: figures relative to the step's output rate,
  pass band 0 .. fp, fp = 0.4535 / 2^k  (20 kHz at a 44.1 kHz source,
            21.77 kHz at 48 kHz: one file serves both families)
  stop band 0.5 - fp .. 0.5 (from the input rate minus the pass edge)
  step 2 only: fp = 0.5 / 2^2, the source's Nyquist frequency, so that its
            stop band starts at 2 fs - fs/2 (66.15 kHz at 44.1 kHz). Source
            content between 0.4535 fs and 0.5 fs passes step 1's transition
            band partly, and with the stop band from 68.2 kHz its step-2
            images (a 0 dBFS tone at 20.8 kHz: -182.7 dB at 67.4 kHz) lay
            10 dB above DSD2048's noise in 50-100 kHz. Later steps' images
            of that content lie 47 dB and more below the noise.
The two edges lie symmetric about a quarter of the output rate, so every
step is a half-band filter: A(w) + A(pi - w) = 1, the centre tap exactly
0.5 and every other tap at an even distance from it exactly 0. Its pass- and
stop-band errors are the same number d: a stop band of 200 dB comes with a
pass-band ripple of 1e-9 dB, so the ripple of the whole chain is that of
step 1 alone.

Attenuation per step (decided by measurement, see ../README.md and
check_chain.py): a 0 dBFS tone's image must lie at least 20 dB below the
modulator's own noise power in every octave band it falls in, at every rate
that runs the step. Step 2's images (around 2 fs) meet DSD2048's quietest
band (50-100 kHz, -192.5 dB): 212.5 dB needed, 220 dB designed. From step 3
on the noise there is far higher (step 3: 174 dB needed, step 4: 134,
step 5: 88, later steps less than 50); they keep the common file's 200 dB,
so that no step leaves an image above the common file's own stop band
(designs to the need alone, J = 51, 23, 15, then 7, would save 2.4 of
11.5 multiplications per DSD sample at DSD64).

Method: A(w) = 0.5 + sum_i a_i cos((2i-1) w), i = 1..n, with sum_i a_i = 0.5
so that A(0) = 1 exactly (DC through the step unchanged, the image at the
input rate exactly cancelled). Minimax on the pass band (the stop band is
its mirror) by Lawson's iteratively reweighted least squares, as
design_fir.py. J = 4n - 1 taps: the outer taps are non-zero, the centre sits
at an odd index, so the polyphase step's even phase holds the 2n non-zero
taps and its odd phase only the centre (output 2m+1 is the input sample
itself). Each step takes the least n whose taps, printed and read back, meet
the attenuation on a dense FFT.

Taps: 17 significant digits; the pair next to the centre is set last so
that the even phase, read back, sums to 0.5 (the odd phase is the exact 0.5
of the centre): each phase has unity gain at DC after the step's factor 2.

Usage: design_step_fir.py            (writes ../FIRFilter_<k>.dat)
Deterministic: the same numpy/LAPACK gives the same files, byte for byte.
"""
import os
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import math
import sys

import numpy as np

import design_fir

STEPS = range(2, 12)
PASS_OF_SOURCE = 0.4535
PASS_OF_SOURCE_AT = {2: 0.5}
ATTEN_DB = {2: 220.0}
DEFAULT_ATTEN_DB = 200.0
# The chain's pass band (step 1 and every later step) must stay within the
# common file's own figure.
CHAIN_RIPPLE_DB = 0.0005
ITERATIONS = 80
GRID_PER_COEFF = 400
NFFT = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.normpath(os.path.join(HERE, ".."))


def path_for(k):
    return os.path.join(OUT_DIR, "FIRFilter_%d.dat" % k)


def pass_edge(k):
    """Pass-band edge of step k, of its output rate."""
    return PASS_OF_SOURCE_AT.get(k, PASS_OF_SOURCE) / 2.0 ** k


def atten_for(k):
    return ATTEN_DB.get(k, DEFAULT_ATTEN_DB)


def design(n, fp):
    """The 4n - 1 taps of the minimax half-band filter with pass edge fp."""
    f = np.linspace(0.0, fp, GRID_PER_COEFF * n + 2)
    w = 2.0 * np.pi * f
    odd = 2 * np.arange(1, n + 1) - 1
    cos = np.cos(np.outer(w, odd))
    # a_n = 0.5 - sum of the others: A(w) - 1 in the remaining n - 1.
    basis = cos[:, :-1] - cos[:, -1:]
    target = 0.5 - 0.5 * cos[:, -1]
    lawson = np.full(f.size, 1.0 / f.size)
    best_err, best = None, None
    for _ in range(ITERATIONS):
        sw = np.sqrt(lawson)
        a, *_ = np.linalg.lstsq(basis * sw[:, None], target * sw, rcond=None)
        err = np.abs(basis @ a - target)
        if best_err is None or err.max() < best_err:
            best_err, best = err.max(), a
        lawson = lawson * err
        lawson /= lawson.sum()
    a = np.concatenate([best, [0.5 - math.fsum(best)]])
    j = 4 * n - 1
    c = (j - 1) // 2
    h = np.zeros(j)
    h[c] = 0.5
    for i, v in enumerate(a, start=1):
        h[c - (2 * i - 1)] = h[c + (2 * i - 1)] = v / 2.0
    return h


def write_taps(h, path):
    """Prints the taps with 17 significant digits; then trims the pair next
    to the centre so the even phase, read back, sums to 0.5."""
    text = lambda v: "%.16e" % v
    lines = [text(v) for v in h]
    c = len(h) // 2
    for _ in range(6):
        vals = [float(s) for s in lines]
        others = math.fsum(vals[i] for i in range(0, len(h), 2) if i not in (c - 1, c + 1))
        near = (0.5 - others) / 2.0
        lines[c - 1] = lines[c + 1] = text(near)
    with open(path, "w", newline="\n") as out:
        out.write("%d\n" % len(h))
        out.write("\n".join(lines) + "\n")


def response_db(h, nfft=NFFT):
    spectrum = np.abs(np.fft.rfft(h, nfft))
    return np.arange(spectrum.size) / nfft, 20.0 * np.log10(np.maximum(spectrum, 1e-300))


def figures(h, k):
    fp = pass_edge(k)
    f, db = response_db(h)
    c = len(h) // 2
    even = [h[i] for i in range(0, len(h), 2)]
    return {
        "taps": len(h),
        "nonzero": int(np.count_nonzero(h)),
        "symmetric": bool(np.all(h == h[::-1])),
        "half_band": bool(h[c] == 0.5 and all(h[c + d] == 0.0 and h[c - d] == 0.0
                                              for d in range(2, c + 1, 2))),
        "sum_minus_1": math.fsum(h) - 1.0,
        "even_minus_half": math.fsum(even) - 0.5,
        "pass_min_db": db[f <= fp].min(),
        "pass_max_db": db[f <= fp].max(),
        "stop_db": -db[f >= 0.5 - fp].max(),
    }


def meets(fig, k):
    d = 10.0 ** (-atten_for(k) / 20.0)
    ripple_db = 20.0 * math.log10(1.0 + d) * 1.01
    return (fig["taps"] % 4 == 3 and fig["symmetric"] and fig["half_band"]
            and abs(fig["sum_minus_1"]) <= 4e-16 and abs(fig["even_minus_half"]) <= 2e-16
            and fig["stop_db"] >= atten_for(k)
            and fig["pass_max_db"] <= ripple_db and fig["pass_min_db"] >= -ripple_db)


def design_step(k):
    """Writes the least-tap design of step k that meets its figures, read
    back; returns its taps, its figures and the stop band one size shorter
    reaches."""
    path = path_for(k)
    shorter_db = None
    for n in range(1, 40):
        write_taps(design(n, pass_edge(k)), path)
        taps = design_fir.read_taps(path)
        fig = figures(taps, k)
        if meets(fig, k):
            return taps, fig, shorter_db
        shorter_db = fig["stop_db"]
    raise RuntimeError("step %d: no design up to 155 taps" % k)


def chain_response_db(step_taps, levels, f_source):
    """|response| in dB of step 1 (FIRFilter.dat) and steps 2..levels at
    frequencies given as fractions of the source rate."""
    total = np.zeros_like(f_source)
    for k in range(1, levels + 1):
        h = step_taps[k]
        w = 2.0 * np.pi * f_source / 2.0 ** k
        n = np.arange(len(h)) - (len(h) - 1) / 2.0  # zero-phase: a real cosine sum
        total += 20.0 * np.log10(np.abs(np.cos(np.outer(w, n)) @ h))
    return total


def main(argv):
    common = design_fir.read_taps(os.path.join(OUT_DIR, "FIRFilter.dat"))
    step_taps = {1: common}
    ok = True
    print("step | taps | non-zero | pass band (dB) | stop band from | stop band | shorter | delay | mult/output")
    for k in STEPS:
        taps, fig, shorter = design_step(k)
        step_taps[k] = taps
        good = meets(fig, k)
        ok = ok and good
        j = fig["taps"]
        # Even outputs: (J+1)/2 products; odd outputs: the centre alone;
        # then the factor 2.
        mults = ((j + 1) / 2 + 1) / 2.0 + 1.0
        print("%2d | %3d | %2d | %+.1e .. %+.1e | %.6f fs_out | %.1f dB (>= %g) | %s | %d | %.1f %s"
              % (k, j, fig["nonzero"], fig["pass_min_db"], fig["pass_max_db"], 0.5 - pass_edge(k),
                 fig["stop_db"], atten_for(k),
                 "%.1f dB at J=%d" % (shorter, j - 4) if shorter is not None else "-",
                 (j - 1) // 2, mults, "" if good else "FIGURES NOT MET"))
        if abs(fig["sum_minus_1"]) > 0 or abs(fig["even_minus_half"]) > 0:
            print("     sum - 1 = %.3g, even phase - 0.5 = %.3g" % (fig["sum_minus_1"], fig["even_minus_half"]))
    f = np.linspace(0.0, PASS_OF_SOURCE, 20001)
    print("chain (FIRFilter.dat, then steps 2..L; old: FIRFilter.dat at every step): pass band 0..0.4535 fs, delay")
    old_taps = {k: common for k in range(1, 12)}
    for levels in range(4, 12):
        db = chain_response_db(step_taps, levels, f)
        db_old = chain_response_db(old_taps, levels, f)
        delay = sum((len(step_taps[k]) - 1) // 2 * 2 ** (levels - k) for k in range(1, levels + 1))
        within = db.max() <= CHAIN_RIPPLE_DB and db.min() >= -CHAIN_RIPPLE_DB
        ok = ok and within
        print("  DSD%-4d (L=%2d): %+.6f .. %+.6f dB (old %+.6f .. %+.6f); delay %d samples at the DSD rate"
              " = %.4f source samples (old %.4f)%s"
              % (2 ** levels, levels, db.min(), db.max(), db_old.min(), db_old.max(), delay,
                 delay / 2.0 ** levels, 191.0 * (2 ** levels - 1) / 2 ** levels,
                 "" if within else "  OUTSIDE +-%g dB" % CHAIN_RIPPLE_DB))
    print("figures met" if ok else "FIGURES NOT MET")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
