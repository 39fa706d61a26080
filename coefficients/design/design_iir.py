#!/usr/bin/python3
"""Designs coefficients/IIRFilter.dat, the 2x interpolation low-pass of the
low-precision path, and prints its measured figures.

Every doubling stage stuffs a zero after each sample and runs the cascade of
second-order sections at the stage's output rate. Figures relative to that
rate's Nyquist frequency (= the stage's input rate):
  pass band 0 .. 0.4535 (20 kHz at a 44.1 kHz input), ripple within +-0.01 dB
  stop band 0.5 .. 1 (from half the input rate), >= 120 dB down
  unity gain at DC (the modulator's gain ratio/2 undoes zero-stuffing)
  poles well inside |z| < 0.9999

Design: elliptic, order 17 (9 sections, the last first-order), 0.008 dB
ripple, 140 dB stop band. Order 15 reaches 120 dB only exactly at the band
edge; 17 gives 20 dB and some bandwidth of margin for one more section.
An odd order has its pass-band maximum (0 dB) at DC, so DC is exactly unity
and the ripple runs from 0 down to -0.008 dB.

Phase: an elliptic filter this sharp delays the band edge (18-20 kHz) far
more than the rest of the band, which disperses transients: a full-scale
square wave through three doubling stages peaks at 1.57 of full scale and
full-scale white noise at 2.0-2.2 (the linear-phase FIR of the other path:
1.09 and 1.9). The modulator meets the signal at half scale, so 2.2 arrives
as 1.1, beyond the +-1 of its one-bit output. Three second-order all-pass sections after the elliptic
flatten the group delay of the first three stages together over
10 Hz..19 kHz (their gain is 1 at every frequency, so the figures below do
not move): the square then peaks at 1.28 and the noise at 1.9.

Sections: scipy's zpk2sos pairing (each pole pair with its nearest zeros,
sections ordered towards the poles nearest the unit circle). Gain is spread
so that the cascade up to every section peaks at 0 dB, which keeps the
internal values of the direct form II at signal scale; within a section,
c0 scales the state w so its peak gain from the section's input is 1.

File form: count line, one ignored line, six values per section
(c0 input gain, c1 c2 feedback, c3 c4 c5 feed-forward:
 w = c0*x - c1*w1 - c2*w2, y = c3*w + c4*w1 + c5*w2),
sections separated by one empty line.

Usage: design_iir.py [--plot PNG]   (writes ../IIRFilter.dat next to design/)
Writing the file also prints the equaliser's group-delay flatness and the
peaks above (square and white noise through three stages).
"""
import math
import os
import sys

import numpy as np
import scipy.signal as ss

ORDER = 17
RIPPLE_DB = 0.008
STOP_DB = 140.0
PASS_EDGE = 0.4535   # of Nyquist at the stage's output rate
STOP_EDGE = 0.5
REQ_RIPPLE_DB = 0.01
REQ_STOP_DB = 120.0
REQ_RADIUS = 0.9999
EQ_SECTIONS = 3
EQ_STAGES = 3        # doubling stages whose summed group delay is flattened
EQ_BAND_HZ = (10.0, 19000.0)
SOURCE_HZ = 44100.0
GRID = 1 << 18
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "IIRFilter.dat")


def response(sections, n=GRID):
    """Complex response on n points of [0, pi) of the file's sections."""
    w = np.pi * np.arange(n) / n
    z1 = np.exp(-1j * w)
    h = np.ones(n, dtype=complex)
    for c in sections:
        h *= c[0] * (c[3] + c[4] * z1 + c[5] * z1 * z1) / (1.0 + c[1] * z1 + c[2] * z1 * z1)
    return w / np.pi, h


def peak_gain(b, a, n=GRID):
    _, h = ss.freqz(b, a, worN=n)
    return np.abs(h).max()


def design():
    z, p, k = ss.ellip(ORDER, RIPPLE_DB, STOP_DB, PASS_EDGE, output="zpk")
    sos = ss.zpk2sos(z, p, k, pairing="nearest")
    # Unit-gain numerators first, then the cascade's gain spread section by
    # section so each partial cascade peaks at 1.
    sections = []
    prefix_b, prefix_a = np.array([1.0]), np.array([1.0])
    for s in sos:
        b, a = s[:3], s[3:]
        prefix_b2 = np.polymul(prefix_b, b)
        prefix_a2 = np.polymul(prefix_a, a)
        g = 1.0 / peak_gain(prefix_b2, prefix_a2)
        b = b * g
        prefix_b, prefix_a = np.polymul(prefix_b, b), prefix_a2
        # Split b into c0 (input gain onto the state) and c3..c5.
        c0 = 1.0 / peak_gain([1.0], a)
        sections.append([c0, a[1], a[2], b[0] / c0, b[1] / c0, b[2] / c0])
    poles, before_us, after_us = equaliser(sos)
    print("phase equaliser: summed group delay over %g..%g Hz varies by %.1f us "
          "(elliptic alone: %.1f us)" % (EQ_BAND_HZ[0], EQ_BAND_HZ[1], after_us, before_us))
    for r, th in poles:
        a = np.array([1.0, -2 * r * np.cos(th), r * r])
        c0 = 1.0 / peak_gain([1.0], a)
        sections.append([c0, a[1], a[2], a[2] / c0, a[1] / c0, a[0] / c0])
    return sections


def group_delay(b, a, w):
    _, h = ss.freqz(b, a, worN=w)
    return -np.gradient(np.unwrap(np.angle(h)), w)


def allpass_gd(r, th, w):
    """Group delay (samples) of a second-order all-pass with poles r e^{+-j th}."""
    return sum((1 - r * r) / (1 - 2 * r * np.cos(w - s) + r * r) for s in (th, -th))


def equaliser(sos):
    """Pole radii and angles of EQ_SECTIONS all-pass sections that make the
    summed group delay (seconds) of EQ_STAGES doubling stages flattest (least
    standard deviation) over EQ_BAND_HZ at a 44.1 kHz source."""
    from scipy import optimize
    f = np.linspace(EQ_BAND_HZ[0], EQ_BAND_HZ[1], 500)
    rates = [SOURCE_HZ * 2 ** k for k in range(1, EQ_STAGES + 1)]
    base = np.zeros_like(f)
    for fs in rates:
        w = 2 * np.pi * f / fs
        for s in sos:
            base += group_delay(s[:3], s[3:], w) / fs

    def unpack(p):
        return [(1 / (1 + np.exp(-p[2 * k])), 0.5 * np.pi / (1 + np.exp(-p[2 * k + 1])))
                for k in range(EQ_SECTIONS)]

    def total(p):
        t = base.copy()
        for fs in rates:
            w = 2 * np.pi * f / fs
            for r, th in unpack(p):
                t += allpass_gd(r, th, w) / fs
        return t

    cost = lambda p: np.std(total(p)) * 1e6
    rng = np.random.default_rng(0)
    best = None
    for _ in range(8):
        p0 = np.concatenate([[2 + rng.normal(), rng.normal()] for _ in range(EQ_SECTIONS)])
        r = optimize.minimize(cost, p0, method="Nelder-Mead", options={"maxiter": 20000})
        r = optimize.minimize(cost, r.x, method="BFGS")
        if best is None or r.fun < best.fun:
            best = r
    poles = sorted(unpack(best.x), key=lambda rt: rt[1])
    return poles, np.std(base) * 1e6, best.fun


def dc_gain(sections):
    g = 1.0
    for c in sections:
        g *= c[0] * (c[3] + c[4] + c[5]) / (1.0 + c[1] + c[2])
    return g


def write_sections(sections, path):
    """Writes with 17 significant digits; then trims the last section's
    feed-forward values so the printed filter, read back, has DC gain 1."""
    text = lambda v: "%.16e" % v
    rows = [[text(v) for v in c] for c in sections]
    for _ in range(4):
        parsed = [[float(s) for s in r] for r in rows]
        g = dc_gain(parsed)
        last = parsed[-1]
        rows[-1][3:] = [text(v / g) for v in last[3:]]
    with open(path, "w", newline="\n") as out:
        out.write("%d\n" % len(rows))
        out.write("elliptic order %d, %.3g dB ripple to %.4g, %.3g dB from %.4g of Nyquist, "
                  "then %d all-pass phase-equaliser sections; per section c0 c1 c2 c3 c4 c5\n"
                  % (ORDER, RIPPLE_DB, PASS_EDGE, STOP_DB, STOP_EDGE, EQ_SECTIONS))
        out.write("\n\n".join("\n".join(r) for r in rows) + "\n")


def read_sections(path):
    with open(path) as f:
        lines = f.read().split("\n")
    count = int(lines[0])
    body = lines[2:]
    if body and body[-1] == "":
        body = body[:-1]
    sections, current = [], []
    for line in body:
        if line == "":
            sections.append(current)
            current = []
        else:
            current.append(float(line))
    sections.append(current)
    assert len(sections) == count and all(len(s) == 6 for s in sections), "bad section layout"
    return sections


def figures(sections):
    f, h = response(sections)
    db = 20.0 * np.log10(np.maximum(np.abs(h), 1e-300))
    radii = []
    for c in sections:
        radii += list(np.abs(np.roots([1.0, c[1], c[2]]))) if c[2] != 0.0 else [abs(c[1])]
    stop_from = f[np.argmax((db <= -REQ_STOP_DB) & (f > PASS_EDGE))]
    return {
        "f": f, "db": db,
        "pass_min_db": db[f <= PASS_EDGE].min(),
        "pass_max_db": db[f <= PASS_EDGE].max(),
        "stop_atten_db": -db[f >= STOP_EDGE].max(),
        "stop_120_from": stop_from,
        "max_radius": max(radii),
        "dc_gain": dc_gain(sections),
    }


def plot(fig, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    f = fig["f"] * 44.1  # kHz at a 44.1 kHz input, stage output 88.2 kHz
    db = fig["db"]
    figure, (whole, zoom) = plt.subplots(1, 2, figsize=(12, 4.5))
    whole.plot(f, db, lw=0.7, color="tab:green")
    whole.axvline(20.0, color="gray", ls="--", lw=0.8)
    whole.axvline(22.05, color="gray", ls=":", lw=0.8)
    whole.axhline(-REQ_STOP_DB, color="tab:red", ls="--", lw=0.8)
    whole.set_xlim(0, 44.1)
    whole.set_ylim(-200, 10)
    whole.set_xlabel("frequency at a 44.1 kHz input (kHz); filter rate 88.2 kHz")
    whole.set_ylabel("gain (dB)")
    whole.set_title("IIRFilter.dat, elliptic order %d + %d all-pass: response" % (ORDER, EQ_SECTIONS))
    whole.grid(alpha=0.3)
    sel = f <= 21.0
    zoom.plot(f[sel], db[sel], lw=0.8, color="tab:green")
    zoom.axhline(REQ_RIPPLE_DB, color="tab:red", ls="--", lw=0.8)
    zoom.axhline(-REQ_RIPPLE_DB, color="tab:red", ls="--", lw=0.8)
    zoom.axvline(20.0, color="gray", ls="--", lw=0.8)
    zoom.set_xlim(0, 21)
    zoom.set_ylim(-0.015, 0.015)
    zoom.set_xlabel("frequency (kHz)")
    zoom.set_ylabel("gain (dB)")
    zoom.set_title("pass band (limits +-%g dB)" % REQ_RIPPLE_DB)
    zoom.grid(alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print("plot: %s" % path)


def stage_peaks(sections, stages=EQ_STAGES):
    """Peaks of a full-scale 1 kHz square and of uniform white noise (three
    seeds, 0.7 s) after the given number of doubling stages."""
    sos = np.array([[c[0] * c[3], c[0] * c[4], c[0] * c[5], 1.0, c[1], c[2]] for c in sections])

    def up(x):
        for _ in range(stages):
            z = np.zeros(2 * len(x))
            z[::2] = 2.0 * x
            x = ss.sosfilt(sos, z)
        return x

    t = np.arange(8000)
    square = np.where((t * 1000.0 / SOURCE_HZ) % 1.0 < 0.5, 1.0, -1.0)
    noise = max(np.abs(up(np.random.default_rng(s).uniform(-1, 1, 30000))).max() for s in range(3))
    return np.abs(up(square)).max(), noise


def main(argv):
    write_sections(design(), OUT)
    sections = read_sections(OUT)
    fig = figures(sections)
    sq, wn = stage_peaks(sections)
    sq0, wn0 = stage_peaks(sections[:-EQ_SECTIONS])
    print("peaks after %d stages: square %.3f, white noise %.3f (elliptic alone: %.3f, %.3f)"
          % (EQ_STAGES, sq, wn, sq0, wn0))
    print("wrote %s" % os.path.normpath(OUT))
    print("sections Q = %d (elliptic order %d, %d all-pass)" % (len(sections), ORDER, EQ_SECTIONS))
    print("pass band 0..%g of Nyquist: %+.6f .. %+.6f dB" % (PASS_EDGE, fig["pass_min_db"], fig["pass_max_db"]))
    print("stop band %g..1 of Nyquist: %.1f dB down; %g dB reached from %.4f" % (
        STOP_EDGE, fig["stop_atten_db"], REQ_STOP_DB, fig["stop_120_from"]))
    print("largest pole radius %.6f; DC gain - 1 = %.3g" % (fig["max_radius"], fig["dc_gain"] - 1.0))
    ok = (fig["pass_min_db"] >= -REQ_RIPPLE_DB and fig["pass_max_db"] <= REQ_RIPPLE_DB
          and fig["stop_atten_db"] >= REQ_STOP_DB and fig["max_radius"] < REQ_RADIUS
          and abs(fig["dc_gain"] - 1.0) < 1e-12)
    if "--plot" in argv:
        plot(fig, argv[argv.index("--plot") + 1])
    print("figures met" if ok else "FIGURES NOT MET")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
