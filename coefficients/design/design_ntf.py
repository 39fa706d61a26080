#!/usr/bin/python3
"""Designs the noise-shaping files NoiseShapingCoeff_DSD<m>.dat, the common
NoiseShapingCoeff.dat (the DSD64 design) and the alternatives in
../alternatives/, each with the limit L its loop takes.

Two kinds of design:
- "chebyshev": NTF(z) = B(z)/A(z), both monic of order M, with zeros on the
  unit circle inside the 20 Hz..20 kHz band of the rate, started at the
  roots of the Legendre polynomial of degree M scaled to the band edge and
  then moved to minimise the in-band noise power integral of |NTF|^2, and
  poles of a Butterworth or Chebyshev-I high-pass whose corner is found by a
  one-dimensional search so that the out-of-band gain max |NTF| equals h.
  A Chebyshev-I pole set with some ripple holds the out-of-band gain flatter
  than a Butterworth one, which buys in-band depth for the same peak and,
  measured, a loop that tolerates more overshoot before it runs away.
- "quiet" (the DSD64 and DSD128 defaults): zeros and poles moved together (SLSQP, from
  the chebyshev design with 0.5 dB ripple) to minimise the in-band integral
  of |NTF|^2 subject to max |NTF| <= h on [0, pi], the mean of |NTF|^2 over
  25-50 kHz and over 50-100 kHz at most the given levels (dB), and every
  pole radius at most rmax. The noise that a chebyshev design puts right
  above 20 kHz goes above 100 kHz instead.

The limit L (the largest |g*x| the loop takes; the modulator clips beyond
it) is the design's stable range with a margin: --range finds the largest
limit at which none of ntf_sim's hard cases (DC, squares, sines and noise
whose band-limited peak is L, and sources far above it clipped to L)
restarts the loop, and L is set a little below it (see ../README.md).

Kept designs: the coefficient values of a design marked kept are those the
file already holds (first made by this script; a fresh run differs in the
last digits, the optimiser's end point moving with the library versions).
The script checks that the file still is that design, to 1e-7 relative,
and rewrites only its limit line.

Why not order 12 at the high rates: the loop keeps the error filtered by
1/(1 - D(z)), whose gain near DC grows with the order and the closeness of the
poles to z = 1, and the rounding of the quantiser input (the sum of those
large states, cancelling to a value of order 1) passes to the output
unshaped. That floor, not the zeros, limits order 8 at DSD128 and above
(about 158 dB); order 6 or 7 keeps the states small and measures far better.

The file layout: the order M, n[0..M-1], a line "0", d[M-1] .. d[0], a
final "0" and the limit L, where NTF = (1 - sum n[i] z^-(i+1)) /
(1 - sum d[i] z^-(i+1)), so n[i] = -b[i+1] and d[i] = -a[i+1]. A zero value
is written 0.0, never as a bare "0".

Needs python3-numpy and python3-scipy (design only; nothing else uses them).
ntf_sim (ntf_sim.cpp, built by CMake with the engine; TOLVANE_BUILD_DIR names the
build folder, build/ by default) makes the measurements.

  design_ntf.py                 write every shipped file and alternative
  design_ntf.py --measure       the same, measuring each file with ntf_sim
                                (SNR, densities, stable range)
  design_ntf.py --rate 64 --order 8 --gain 1.45 --ripple 0.5 --out FILE
  design_ntf.py --scan 64 --orders 6,8 --gains 1.4,1.5 --ripples 0,0.5
  design_ntf.py --range FILE --mult 64     the stable range of a file
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy import optimize, signal

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
COEFF_DIR = os.path.normpath(os.path.join(HERE, ".."))
BUILD = os.environ.get("TOLVANE_BUILD_DIR", os.path.join(ROOT, "build"))
SIM = os.path.join(BUILD, "coefficients", "design", "ntf_sim")

BAND_LO = 20.0
BAND_HI = 20000.0

# The shipped choice per DSD multiple. chebyshev: (order, out-of-band gain,
# pole ripple in dB, 0 for Butterworth poles); quiet: (order, gain, the
# 25-50 kHz and 50-100 kHz mean |NTF|^2 in dB, largest pole radius). limit:
# L, set below the stable range --range measures (see ../README.md for the
# figures and how the choices were made).
SHIPPED = {
    16: dict(kind="chebyshev", order=5, h=1.55, ripple=0.5, limit=0.585, kept=True),
    32: dict(kind="chebyshev", order=8, h=1.51, ripple=1.25, limit=0.585),
    64: dict(kind="quiet", order=8, h=1.41, bands=(-25.0, -1.5), rmax=0.998, limit=0.570),
    128: dict(kind="quiet", order=6, h=1.355, bands=(-40.0, -21.0), rmax=0.998, limit=0.650),
    256: dict(kind="chebyshev", order=6, h=1.36, ripple=0.75, limit=0.695),
    512: dict(kind="chebyshev", order=5, h=1.30, ripple=0.5, limit=0.700, kept=True),
    1024: dict(kind="chebyshev", order=5, h=1.30, ripple=0.5, limit=0.700, kept=True),
    2048: dict(kind="chebyshev", order=5, h=1.30, ripple=0.5, limit=0.700),
}

# Alternatives: folder below ../alternatives/ -> (multiple, design). Each
# folder holds the one file NoiseShapingCoeff_DSD<m>.dat; copied into a
# coefficient folder it replaces the default design for that rate.
ALTERNATIVES = {
    # The DSD64 design shipped before the quiet one: more in-band SNR, far
    # more noise at 25-50 kHz, and a smaller range.
    "dsd64-max-snr": (64, dict(kind="chebyshev", order=8, h=1.52, ripple=1.5, limit=0.515,
                               kept=True)),
    # The quiet band with a range of +2.5 dB above full scale, paid for
    # with in-band SNR.
    "dsd64-wide-range": (64, dict(kind="quiet", order=8, h=1.31, bands=(-25.0, -1.5), rmax=0.998,
                                  limit=0.670)),
    # The DSD128 design shipped before the quiet one: 8.5 dB more in-band
    # SNR, 23 dB more noise at 50-100 kHz, a slightly smaller range.
    "dsd128-max-snr": (128, dict(kind="chebyshev", order=7, h=1.30, ripple=0.5, limit=0.630,
                                 kept=True)),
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


def mag2(zeros, poles, w):
    """|B/A|^2 at frequencies w, from the roots."""
    e = np.exp(1j * np.asarray(w))[:, None]
    num = np.prod(np.abs(1.0 - zeros[None, :] / e) ** 2, axis=1)
    den = np.prod(np.abs(1.0 - poles[None, :] / e) ** 2, axis=1)
    return num / den


def design_quiet(mult, order, h, bands, rmax, zmax=60000.0):
    """Zeros and poles together: least in-band noise with max |NTF| <= h, the
    mean |NTF|^2 over 25-50 kHz and 50-100 kHz at most bands[0], bands[1]
    (dB) and pole radii at most rmax. Even orders only (pairs)."""
    if order % 2:
        raise ValueError("quiet designs have an even order")
    fs = rate_hz(mult)
    om = lambda f: 2.0 * np.pi * np.asarray(f) / fs
    pairs = order // 2
    wmax = om(zmax)  # zeros stay below zmax (60 kHz unless a design says)
    wib = np.linspace(om(BAND_LO), om(BAND_HI), 3000)
    w1 = np.linspace(om(25000.0), om(50000.0), 400)
    w2 = np.linspace(om(50000.0), om(100000.0), 400)
    wall = np.concatenate([np.linspace(0.0, om(200000.0), 1000), np.linspace(om(200000.0), np.pi, 1500)])
    squash = lambda u, top: top / (1.0 + np.exp(-np.clip(u, -30.0, 30.0)))
    unsquash = lambda v, top: -np.log(top / v - 1.0)

    def roots(u):
        zf = squash(u[:pairs], wmax)
        pr = squash(u[pairs:2 * pairs], rmax)
        pa = squash(u[2 * pairs:], np.pi)
        z = np.concatenate([np.exp(1j * zf), np.exp(-1j * zf)])
        p = np.concatenate([pr * np.exp(1j * pa), pr * np.exp(-1j * pa)])
        return z, p

    def cost(u):
        z, p = roots(u)
        return np.log(np.trapz(mag2(z, p, wib), wib))

    def room(u):
        z, p = roots(u)
        c = [bands[0] - 10.0 * np.log10(np.mean(mag2(z, p, w1))),
             bands[1] - 10.0 * np.log10(np.mean(mag2(z, p, w2)))]
        c.extend(2.0 * np.log(h) - np.log(mag2(z, p, wall)))
        return np.array(c)

    _, _, z0, p0 = design(mult, order, h, 0.5)
    zf0 = np.sort(np.abs(np.angle(z0[np.imag(z0) > 0])))
    p0 = p0[np.imag(p0) > 0]
    u0 = np.concatenate([unsquash(zf0, wmax), unsquash(np.minimum(np.abs(p0), 0.999 * rmax), rmax),
                         unsquash(np.angle(p0), np.pi)])
    res = optimize.minimize(cost, u0, method="SLSQP", constraints=[{"type": "ineq", "fun": room}],
                            options={"maxiter": 500, "ftol": 1e-10})
    if not res.success or np.min(room(res.x)) < -1e-6:
        raise ValueError("no quiet design for h = %g: %s" % (h, res.message))
    zeros, poles = roots(res.x)
    return np.real(np.poly(zeros)), np.real(np.poly(poles)), zeros, poles


def make_design(mult, spec):
    if spec["kind"] == "quiet":
        return design_quiet(mult, spec["order"], spec["h"], spec["bands"], spec["rmax"], spec.get("zmax", 60000.0))
    return design(mult, spec["order"], spec["h"], spec["ripple"])


def write_file(path, b, a, limit=None):
    order = len(b) - 1
    n = [-b[i + 1] for i in range(order)]
    d = [-a[i + 1] for i in range(order)]
    write_values(path, n, d, limit)


def write_values(path, n, d, limit=None):
    lines = [str(len(n))]
    for v in n:
        lines.append(fmt_value(v))
    lines.append("0")
    for v in reversed(d):
        lines.append(fmt_value(v))
    if limit is not None:
        lines += ["0", "%.4g" % limit]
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
    """(n, d, limit): limit None when the file names none."""
    with open(path) as f:
        lines = f.read().split("\n")
    m = int(lines[0])
    vals = lines[1:]
    sep = vals.index("0")
    n = [float(x) for x in vals[:sep]]
    d = [float(x) for x in vals[sep + 1:sep + 1 + m]][::-1]
    tail = [x for x in vals[sep + 1 + m:] if x != ""]
    limit = float(tail[1]) if len(tail) == 2 and tail[0] == "0" else None
    return n, d, limit


def write_design(path, mult, spec):
    """Writes the design with its limit; a kept design keeps the file's own
    values when they still are this design."""
    b, a, zeros, poles = make_design(mult, spec)
    n = [-b[i + 1] for i in range(spec["order"])]
    d = [-a[i + 1] for i in range(spec["order"])]
    if spec.get("kept") and os.path.exists(path):
        fn, fd, _ = read_file(path)
        fresh = np.array(n + d)
        old = np.array(fn + fd)
        if len(old) != len(fresh) or np.max(np.abs(old - fresh) / np.maximum(np.abs(fresh), 1.0)) > 1e-7:
            raise ValueError("%s no longer holds the kept design" % path)
        n, d = fn, fd
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_values(path, n, d, spec["limit"])
    return poles


def max_gain_of_file(path, npts=1 << 16):
    """max |NTF(e^jw)| over [0, pi] from the rounded file values."""
    n, d, _ = read_file(path)
    b = np.concatenate([[1.0], -np.array(n)])
    a = np.concatenate([[1.0], -np.array(d)])
    w, hh = signal.freqz(b, a, worN=npts)
    return float(np.max(np.abs(hh)))


def build_sim():
    """The simulator as CMake builds it beside the engine it includes."""
    subprocess.check_call(["cmake", "--build", BUILD, "--target", "ntf_sim"])


def sim(*args):
    out = subprocess.run([SIM] + [str(a) for a in args], check=True, capture_output=True, text=True)
    return out.stdout


def measure_snr(path, mult, level=-6.0, seconds=None):
    args = ["snr", path, mult, level, 997]
    if seconds:
        args.append(seconds)
    parts = sim(*args).split()
    return float(parts[1]), float(parts[3]), float(parts[5]), float(parts[7])


def range_seconds(mult):
    """Length of each hard case in the range search: 0.3 s up to DSD64, then
    shorter (the cases' plateaus stay long in samples)."""
    return 0.3 if mult <= 64 else (0.15 if mult <= 256 else 0.1)


def restarts_at(path, mult, limit, seconds):
    out = sim("range", path, mult, limit, seconds)
    return int(out.strip().splitlines()[-1].split()[3]), out


def stable_range(path, mult, seconds=None, lo=0.45, hi=0.90, step=0.0025):
    """The largest limit (to step) at which no hard case restarts the loop,
    by bisection between lo and hi; 0 when even lo restarts."""
    seconds = seconds or range_seconds(mult)
    if restarts_at(path, mult, lo, seconds)[0]:
        return 0.0
    if not restarts_at(path, mult, hi, seconds)[0]:
        return hi
    while hi - lo > step:
        mid = 0.5 * (lo + hi)
        if restarts_at(path, mult, mid, seconds)[0]:
            hi = mid
        else:
            lo = mid
    return lo


def limit_for(stable):
    """L: 5 % (0.45 dB) below the stable range, rounded down to 0.005. With
    3 % the DSD256 design restarted twice in 100 s of clipped noise and
    squares through the engine; with 5 % no rate did."""
    return np.floor(0.95 * stable / 0.005 + 1e-9) * 0.005


def db_above_full_scale(limit):
    return 20.0 * np.log10(limit / 0.5)


def measure_line(path, mult):
    secs = None if mult <= 64 else 0.75
    snr6, lvl6, d1, d2 = measure_snr(path, mult, -6.0, secs)
    snr0, lvl0, _, _ = measure_snr(path, mult, 0.0, secs)
    r = stable_range(path, mult)
    return ("snr -6/0 dBFS %.2f / %.2f  level %.4f / %.4f  25-50k %.1f  50-100k %.1f dB/Hz  "
            "stable range %.4f (%+.2f dB), L for it %.3f" % (snr6, snr0, lvl6 + 6.0206, lvl0 + 6.0206, d1, d2, r,
                                                              db_above_full_scale(max(r, 1e-9)), limit_for(r)))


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
                snr6, _, d1, d2 = measure_snr(tmp, mult, -6.0, seconds)
                r = stable_range(tmp, mult)
                print("DSD%d order %2d h %.3f ripple %.2f  snr-6 %7.2f  25-50k %.1f  50-100k %.1f  stable range %.4f" %
                      (mult, order, h, ripple, snr6, d1, d2, r), flush=True)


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
    ap.add_argument("--range", help="print the stable range of this file (with --mult)")
    ap.add_argument("--mult", type=int, default=64)
    ap.add_argument("--measure", action="store_true", help="measure each written file")
    args = ap.parse_args()
    build_sim()
    if args.range:
        r = stable_range(args.range, args.mult)
        print("stable range %.4f (%+.2f dB), L for it %.3f" % (r, db_above_full_scale(max(r, 1e-9)), limit_for(r)))
        return
    if args.scan:
        scan(args.scan, [int(x) for x in args.orders.split(",")],
             [float(x) for x in args.gains.split(",")],
             [float(x) for x in args.ripples.split(",")], args.seconds)
        return
    if args.rate:
        spec = dict(SHIPPED[args.rate])
        spec.pop("kept", None)
        if args.order:
            spec["order"] = args.order
        if args.gain:
            spec["h"] = args.gain
        if args.ripple is not None:
            spec["ripple"] = args.ripple
        path = args.out or os.path.join(COEFF_DIR, "NoiseShapingCoeff_DSD%d.dat" % args.rate)
        jobs = [("DSD%d" % args.rate, args.rate, spec, path)]
    else:
        jobs = [("DSD%d" % m, m, spec, os.path.join(COEFF_DIR, "NoiseShapingCoeff_DSD%d.dat" % m))
                for m, spec in sorted(SHIPPED.items())]
        jobs += [(name, m, spec, os.path.join(COEFF_DIR, "alternatives", name, "NoiseShapingCoeff_DSD%d.dat" % m))
                 for name, (m, spec) in sorted(ALTERNATIVES.items())]
    for name, mult, spec, path in jobs:
        poles = write_design(path, mult, spec)
        if mult == 64 and name == "DSD64" and not args.out:
            shutil.copyfile(path, os.path.join(COEFF_DIR, "NoiseShapingCoeff.dat"))
        line = "%-16s %-9s order %2d h %.3f  max|NTF| %.4f  max|pole| %.6f  L %.3f (%+.2f dB)" % (
            name, spec["kind"], spec["order"], spec["h"], max_gain_of_file(path), np.max(np.abs(poles)),
            spec["limit"], db_above_full_scale(spec["limit"]))
        if args.measure:
            line += "\n    " + measure_line(path, mult)
        print(line, flush=True)


if __name__ == "__main__":
    sys.exit(main())
