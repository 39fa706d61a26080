#!/usr/bin/python3
"""Designs the noise-shaping files NoiseShapingCoeff_DSD<m>.dat (and the
common NoiseShapingCoeff.dat, the DSD64 design).

The noise transfer function is NTF(z) = B(z)/A(z), both monic of order L:
- zeros on the unit circle inside the 20 Hz..20 kHz band of the rate, started
  at the roots of the Legendre polynomial of degree L scaled to the band edge
  and then moved to minimise the in-band noise power integral of |NTF|^2;
- poles of a Butterworth or Chebyshev-I high-pass, its corner found by a
  one-dimensional search so that the out-of-band gain max |NTF| equals h.
  A Chebyshev-I pole set with some ripple holds the out-of-band gain flatter
  than a Butterworth one, which buys in-band depth for the same peak and,
  measured, a loop that tolerates more overshoot before it runs away.
L, h and the ripple per rate were chosen by running candidates through the
engine's own modulator loop (ntf_sim.cpp, compiled here with g++) on an ideal
tone for the in-band SNR and on the stability set (full-scale DC, square,
sines, white noise, clipped sines), then through the whole engine in both
precisions; see ../README.md.

Why not order 12 at the high rates: the loop keeps the error filtered by
1/(1 - D(z)), whose gain near DC grows with the order and the closeness of the
poles to z = 1, and the rounding of the quantiser input (the sum of those
large states, cancelling to a value of order 1) passes to the output
unshaped. That floor, not the zeros, limits order 8 at DSD128 and above
(about 158 dB); order 6 or 7 keeps the states small and measures far better.

The file layout: the order M, n[0..M-1], a line "0", d[M-1] .. d[0], where
NTF = (1 - sum n[i] z^-(i+1)) / (1 - sum d[i] z^-(i+1)), so n[i] = -b[i+1]
and d[i] = -a[i+1]. A zero value is written 0.0, never as a bare "0".

Needs python3-numpy and python3-scipy (design only; nothing else uses them).

  design_ntf.py                 write every shipped file into ../
  design_ntf.py --measure       the same, measuring each file with ntf_sim
  design_ntf.py --rate 64 --order 8 --gain 1.45 --ripple 0.5 --out FILE
  design_ntf.py --scan 64 --orders 6,8 --gains 1.4,1.5 --ripples 0,0.5
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import optimize, signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
COEFF_DIR = os.path.normpath(os.path.join(HERE, ".."))
SIM = os.path.join(tempfile.gettempdir(), "tolvane_ntf_sim", "ntf_sim")

BAND_LO = 20.0
BAND_HI = 20000.0

# The shipped choice per DSD multiple: (order, out-of-band gain, pole ripple
# in dB; 0 for Butterworth poles). Picked with --scan and then through the
# whole engine (both interpolation paths) on the stability set: the highest
# in-band SNR whose full-scale square wave, DC, sines and clipped sines stay
# bounded in BOTH paths. The low-precision path is the harder one: its
# elliptic interpolation overshoots more on the square wave's edges, and the
# designs sit just inside that edge (see ../README.md).
SHIPPED = {
    16: (5, 1.55, 0.5),
    32: (7, 1.50, 1.25),
    64: (8, 1.52, 1.5),
    128: (7, 1.30, 0.5),
    256: (6, 1.40, 1.5),
    512: (5, 1.30, 0.5),
    1024: (5, 1.30, 0.5),
    2048: (6, 1.40, 1.5),
}


def rate_hz(mult):
    return 44100.0 * mult


def band_omega(mult, f):
    return 2.0 * np.pi * f / rate_hz(mult)


def legendre_zero_freqs(order, wb):
    """Positive zero frequencies (radians/sample); a DC zero for odd order."""
    roots, _ = np.polynomial.legendre.leggauss(order)
    pos = np.sort(roots[roots > 1e-12])
    freqs = list(wb * pos)
    if order % 2:
        freqs = [0.0] + freqs
    return np.array(freqs)


def zeros_from_freqs(freqs):
    z = []
    for w in freqs:
        if w == 0.0:
            z.append(1.0 + 0j)
        else:
            z.extend([np.exp(1j * w), np.exp(-1j * w)])
    return np.array(z)


def highpass_poles(order, wc, ripple):
    """Poles of a Butterworth (ripple 0) or Chebyshev-I (ripple in dB) high-pass."""
    if ripple <= 0.0:
        return signal.butter(order, wc, btype="highpass", output="zpk")[1]
    return signal.cheby1(order, ripple, wc, btype="highpass", output="zpk")[1]


GRID = np.linspace(0.0, np.pi, 20001)


def response_mag(zeros, poles, w):
    """|B/A| at frequencies w, from the roots (accurate in band)."""
    e = np.exp(1j * np.asarray(w))[:, None]
    num = np.prod(np.abs(1.0 - zeros[None, :] / e), axis=1)
    den = np.prod(np.abs(1.0 - poles[None, :] / e), axis=1)
    return num / den


def poles_for_gain(order, zeros, h, ripple):
    """High-pass poles whose corner gives max |NTF| = h (a 1-D search).

    The corner is searched from the top down: with the corner low enough the
    poles sit on the in-band zeros and the response peaks there instead."""
    def excess(logwc):
        p = highpass_poles(order, np.exp(logwc), ripple)
        return np.log(np.max(response_mag(zeros, p, GRID))) - np.log(h)
    grid = np.linspace(np.log(0.9), np.log(1e-3), 80)
    vals = [excess(g) for g in grid]
    for i in range(1, len(grid)):
        if vals[i] < 0.0 <= vals[i - 1]:
            wc = np.exp(optimize.brentq(excess, grid[i], grid[i - 1], xtol=1e-13))
            return highpass_poles(order, wc, ripple)
    raise ValueError("no corner gives max |NTF| = %g" % h)


def inband_noise(zeros, poles, mult, npts=4000):
    w = np.linspace(band_omega(mult, BAND_LO), band_omega(mult, BAND_HI), npts)
    m = response_mag(zeros, poles, w)
    return np.trapz(m * m, w)


def optimise_zeros(order, mult, poles, freqs0):
    """Move the zeros to minimise the in-band integral of |NTF|^2."""
    wb = band_omega(mult, BAND_HI)
    has_dc = order % 2 == 1
    movable = freqs0[1:] if has_dc else freqs0

    def cost(u):
        f = wb / (1.0 + np.exp(-u))  # keeps every zero inside (0, wb)
        fr = np.concatenate([[0.0], f]) if has_dc else f
        return np.log(inband_noise(zeros_from_freqs(fr), poles, mult))

    u0 = -np.log(wb / movable - 1.0)
    res = optimize.minimize(cost, u0, method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000})
    f = wb / (1.0 + np.exp(-res.x))
    f = np.sort(f)
    return np.concatenate([[0.0], f]) if has_dc else f


def design(mult, order, h, ripple=0.0):
    """Returns (b, a) monic direct-form coefficient arrays of length order+1."""
    wb = band_omega(mult, BAND_HI)
    freqs = legendre_zero_freqs(order, wb)
    zeros = zeros_from_freqs(freqs)
    poles = poles_for_gain(order, zeros, h, ripple)
    for _ in range(3):
        freqs = optimise_zeros(order, mult, poles, freqs)
        zeros = zeros_from_freqs(freqs)
        poles = poles_for_gain(order, zeros, h, ripple)
    b = np.real(np.poly(zeros))
    a = np.real(np.poly(poles))
    return b, a, zeros, poles


def write_file(path, b, a):
    order = len(b) - 1
    n = [-b[i + 1] for i in range(order)]
    d = [-a[i + 1] for i in range(order)]
    lines = [str(order)]
    for v in n:
        lines.append(fmt_value(v))
    lines.append("0")
    for v in reversed(d):
        lines.append(fmt_value(v))
    with open(path, "w", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def fmt_value(v):
    v = float(v)
    if v == 0.0:
        return "0.0"
    s = "%.17g" % v
    if s in ("0", "-0"):
        s += ".0"
    if "." not in s and "e" not in s:
        s += ".0"  # an integer-valued coefficient never reads as the separator
    return s


def read_file(path):
    with open(path) as f:
        lines = f.read().split("\n")
    m = int(lines[0])
    vals = lines[1:]
    sep = vals.index("0")
    n = [float(x) for x in vals[:sep]]
    d = [float(x) for x in vals[sep + 1:sep + 1 + m]][::-1]
    return n, d


def max_gain_of_file(path, npts=1 << 16):
    """max |NTF(e^jw)| over [0, pi] from the rounded file values."""
    n, d = read_file(path)
    b = np.concatenate([[1.0], -np.array(n)])
    a = np.concatenate([[1.0], -np.array(d)])
    w, hh = signal.freqz(b, a, worN=npts)
    return float(np.max(np.abs(hh)))


def build_sim():
    src = os.path.join(HERE, "ntf_sim.cpp")
    ns = os.path.join(ROOT, "engine", "noise_shaper.cpp")
    os.makedirs(os.path.dirname(SIM), exist_ok=True)
    if (not os.path.exists(SIM) or os.path.getmtime(SIM) < os.path.getmtime(src)
            or os.path.getmtime(SIM) < os.path.getmtime(ns)):
        subprocess.check_call(["g++", "-O2", "-std=c++20", "-ffp-contract=off", "-fno-fast-math",
                               "-I" + ROOT, "-o", SIM, src, ns, "-lfftw3"])


def sim(*args):
    out = subprocess.run([SIM] + [str(a) for a in args], check=True, capture_output=True, text=True)
    return out.stdout


def measure_snr(path, mult, level=-6.0, seconds=None):
    args = ["snr", path, mult, level, 997]
    if seconds:
        args.append(seconds)
    parts = sim(*args).split()
    return float(parts[1]), float(parts[3])


def stability(path, mult, scale=1.0):
    out = sim("stab", path, mult, scale)
    bad = [l.split()[0] for l in out.splitlines() if "UNSTABLE" in l]
    return bad, out


def verdicts(path, mult):
    """Names of the stability cases that ran away: the set at full scale
    (white noise apart), square and DC at 1.1 times full scale, and white
    noise at 0.8 of full scale. The full-scale white noise is reported
    separately: its inter-sample peaks reach 0.95 at the quantiser."""
    bad = []
    _, out = stability(path, mult, 1.0)
    white_full = "UNSTABLE" not in [l for l in out.splitlines() if l.startswith("white")][0]
    bad += [l.split()[0] for l in out.splitlines() if "UNSTABLE" in l and not l.startswith("white")]
    out = sim("quick", path, mult, 1.1)
    bad += [l.split()[0] + "@1.1" for l in out.splitlines()
            if "UNSTABLE" in l and not l.startswith("white")]
    out = sim("quick", path, mult, 0.8)
    bad += [l.split()[0] + "@0.8" for l in out.splitlines() if "UNSTABLE" in l]
    return bad, white_full


def scan(mult, orders, gains, ripples, seconds=0.4):
    tmp = "/tmp/ntf_scan_%d.dat" % os.getpid()
    for ripple in ripples:
        for order in orders:
            for h in gains:
                try:
                    b, a, _, _ = design(mult, order, h, ripple)
                except ValueError as exc:
                    print(order, h, ripple, "no design:", exc)
                    continue
                write_file(tmp, b, a)
                snr6, _ = measure_snr(tmp, mult, -6.0, seconds)
                snr0, _ = measure_snr(tmp, mult, 0.0, seconds)
                bad, white = verdicts(tmp, mult)
                print("DSD%d order %2d h %.3f ripple %.2f  snr-6 %7.2f  snr0 %7.2f  runaway: %s  full-scale white %s" %
                      (mult, order, h, ripple, snr6, snr0, ",".join(bad) or "none",
                       "ok" if white else "runs away"), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rate", type=int)
    ap.add_argument("--order", type=int)
    ap.add_argument("--gain", type=float)
    ap.add_argument("--out")
    ap.add_argument("--scan", type=int)
    ap.add_argument("--orders", default="6,7,8,9,10")
    ap.add_argument("--gains", default="1.35,1.4,1.45,1.5,1.55")
    ap.add_argument("--ripples", default="0.5")
    ap.add_argument("--ripple", type=float)
    ap.add_argument("--seconds", type=float, default=0.4)
    ap.add_argument("--measure", action="store_true", help="measure each written file")
    args = ap.parse_args()
    build_sim()
    if args.scan:
        scan(args.scan, [int(x) for x in args.orders.split(",")],
             [float(x) for x in args.gains.split(",")],
             [float(x) for x in args.ripples.split(",")], args.seconds)
        return
    if args.rate:
        o, g, r = SHIPPED[args.rate]
        jobs = {args.rate: (args.order or o, args.gain or g, r if args.ripple is None else args.ripple)}
    else:
        jobs = SHIPPED
    for mult, (order, h, ripple) in sorted(jobs.items()):
        b, a, zeros, poles = design(mult, order, h, ripple)
        path = args.out or os.path.join(COEFF_DIR, "NoiseShapingCoeff_DSD%d.dat" % mult)
        write_file(path, b, a)
        if mult == 64 and not args.out:
            write_file(os.path.join(COEFF_DIR, "NoiseShapingCoeff.dat"), b, a)
        g = max_gain_of_file(path)
        line = "DSD%-4d order %2d h %.3f ripple %.2f  max|NTF| %.4f  max|pole| %.6f" % (
            mult, order, h, ripple, g, np.max(np.abs(poles)))
        if args.measure:
            snr6, lvl = measure_snr(path, mult)
            bad, white = verdicts(path, mult)
            line += "  snr-6 %.2f level %.4f  runaway: %s  full-scale white %s" % (
                snr6, lvl, ",".join(bad) or "none", "ok" if white else "runs away")
        print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
