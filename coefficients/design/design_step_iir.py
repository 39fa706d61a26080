#!/usr/bin/python3
"""Designs coefficients/IIRFilter_<k>.dat for the upsampling steps k = 2..11
of the low-precision path and prints their measured figures.

Step k zero-stuffs from 2^(k-1) fs to 2^k fs (fs the source rate) and runs
a cascade of second-order sections at the output rate; step 1 keeps the
common IIRFilter.dat. Figures relative to the step's output Nyquist
frequency (= its input rate):
  pass band 0 .. wp, wp = 0.4535 / 2^(k-1)   (20 kHz at a 44.1 kHz source)
  stop band from ws_k .. 1:
    step 2: ws = 0.5, from the source rate fs as in the common file, not
            only from its first image (1 - wp, 68.2 kHz). The common file's
            140 dB leave step 1's images (fs - f for a tone at f, 24.1 to
            44.1 kHz) 140 dB down, and the old chain's step 2 (the common
            file again, pass band to 40 kHz) passes those below 40 kHz: a
            0 dBFS tone's images in 25-50 kHz at -140 dB, above the
            modulator's own noise there from DSD1024 on. Stopping at
            68.2 kHz (5 sections) keeps them (-141.5 dB); stopping from fs
            (7 sections) its transition band takes them to -182.5 dB
            (check_chain.py images).
    steps 3..11: ws = 1 - wp, from the first image (input rate - pass edge).
  attenuation: a 0 dBFS tone's image at least 20 dB below the modulator's
  noise power in every octave band it reaches, at every rate running the
  step (measured, see ../README.md and check_chain.py): step 2 220 dB (needs
  212.5: DSD2048's 50-100 kHz band), step 3 180 dB (needs 174), later steps
  the common file's 140 dB (they need 134 dB at step 4 and less than 90 from
  step 5 on).
  unity gain at DC; poles inside |z| < 0.9999.

Design: elliptic of even order (every section second order: an odd order
costs the same sections), 0.0002 dB ripple; with DC set to exactly 1 the
pass band lies between 0 and +0.0002 dB, so the chain stays between the
common file's -0.008 dB and +0.002 dB even if every step's ripple peaks at
one frequency. Each step takes the least order that meets its stop band
(1 dB of margin); its pass band is then widened as far as that order allows
with the same stop band (bisection on scipy's order estimate). That costs
nothing and moves the band edge's dispersion out of the audio band: from
step 4 on the group delay over 10 Hz..19 kHz varies by less than 0.2 us.

Phase: step 2's band edge cannot move far (its stop band starts at fs), and
its elliptic sections add 65 us of group delay between 10 Hz and 19 kHz.
The common file's all-pass sections were fitted to three stages of the
common file, whose later stages (band edges at 40 and 80 kHz) add little
dispersion below 19 kHz, so the chain's transients would peak
higher than today's (a full-scale square 1.45 instead of 1.325 after six
steps). Four all-pass sections follow step 2's elliptic ones, fitted (as in
design_iir.py, seeded) so that the group delay of the whole chain, step 1's
common file included, is flattest over 10 Hz..19 kHz: its standard
deviation falls from 45.8 to 18.6 us, and the square peaks at 1.311, white
noise at 1.78 (today 1.325 and 1.885). Three sections gave 1.321 and 1.87;
a fifth found nothing more.

Sections as design_iir.py makes them: scipy's zpk2sos pairing, gain
spread so that the cascade up to every section peaks at 0 dB, c0 scaling
each section's state to a peak gain of 1 from its input, DC trimmed to 1
on the printed values through the last section's feed-forward values.

Usage: design_step_iir.py            (writes ../IIRFilter_<k>.dat)
"""
import math
import os
import sys

import numpy as np
import scipy.signal as ss

import design_iir

STEPS = range(2, 12)
PASS_OF_SOURCE = 0.4535
RIPPLE_DB = 0.0002
MARGIN_DB = 1.0
ATTEN_DB = {2: 220.0, 3: 180.0}
DEFAULT_ATTEN_DB = 140.0
STOP_FROM = {2: 0.5}          # of Nyquist; otherwise 1 - pass edge
# All-pass sections after step 2's elliptic ones, which flatten the group
# delay of the whole chain (step 1's common file included) over EQ_BAND_HZ.
EQ_STEP = 2
EQ_SECTIONS = 4
EQ_BAND_HZ = (10.0, 19000.0)
REQ_RADIUS = 0.9999
CHAIN_RIPPLE_DB = 0.01        # the common file's figure, for the whole chain
SOURCE_HZ = 44100.0
GRID = 1 << 18
HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.normpath(os.path.join(HERE, ".."))


def path_for(k):
    return os.path.join(OUT_DIR, "IIRFilter_%d.dat" % k)


def pass_edge(k):
    return PASS_OF_SOURCE / 2.0 ** (k - 1)


def stop_edge(k):
    return STOP_FROM.get(k, 1.0 - pass_edge(k))


def atten_for(k):
    return ATTEN_DB.get(k, DEFAULT_ATTEN_DB)


def order_for(k):
    """Least even order meeting step k's stop band."""
    n = ss.ellipord(pass_edge(k), stop_edge(k), RIPPLE_DB, atten_for(k) + MARGIN_DB)[0]
    return n + n % 2


def widest_pass_edge(k, order):
    """The widest pass band an elliptic of this order has with step k's stop band."""
    lo, hi = pass_edge(k), stop_edge(k)
    rs = atten_for(k) + MARGIN_DB
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        if ss.ellipord(mid, stop_edge(k), RIPPLE_DB, rs)[0] <= order:
            lo = mid
        else:
            hi = mid
    return lo


def design(k):
    order = order_for(k)
    wp = widest_pass_edge(k, order)
    z, p, g = ss.ellip(order, RIPPLE_DB, atten_for(k) + MARGIN_DB, wp, output="zpk")
    sos = ss.zpk2sos(z, p, g, pairing="nearest")
    sections = []
    prefix_b, prefix_a = np.array([1.0]), np.array([1.0])
    for s in sos:
        b, a = s[:3], s[3:]
        gain = 1.0 / design_iir.peak_gain(np.polymul(prefix_b, b), np.polymul(prefix_a, a))
        b = b * gain
        prefix_b, prefix_a = np.polymul(prefix_b, b), np.polymul(prefix_a, a)
        c0 = 1.0 / design_iir.peak_gain([1.0], a)
        sections.append([c0, a[1], a[2], b[0] / c0, b[1] / c0, b[2] / c0])
    return sections, order, wp


def allpass_sections(poles):
    out = []
    for r, th in poles:
        a = np.array([1.0, -2.0 * r * np.cos(th), r * r])
        c0 = 1.0 / design_iir.peak_gain([1.0], a)
        out.append([c0, a[1], a[2], a[2] / c0, a[1] / c0, a[0] / c0])
    return out


def equaliser(base_s, rate):
    """Pole radii and angles of EQ_SECTIONS all-pass sections at `rate` that
    make base_s + their group delay (seconds, on the grid f) flattest (least
    standard deviation). Seeded: the same file every run."""
    from scipy import optimize
    from scipy.special import expit
    f = np.linspace(EQ_BAND_HZ[0], EQ_BAND_HZ[1], 500)
    w = 2.0 * np.pi * f / rate

    def unpack(p):
        return [(expit(p[2 * i]), 0.5 * np.pi * expit(p[2 * i + 1])) for i in range(EQ_SECTIONS)]

    def total(p):
        t = base_s(f).copy()
        for r, th in unpack(p):
            t += design_iir.allpass_gd(r, th, w) / rate
        return t

    cost = lambda p: np.std(total(p)) * 1e6
    rng = np.random.default_rng(0)
    best = None
    for _ in range(8):
        p0 = np.concatenate([[2.0 + rng.normal(), rng.normal()] for _ in range(EQ_SECTIONS)])
        r = optimize.minimize(cost, p0, method="Nelder-Mead", options={"maxiter": 20000})
        r = optimize.minimize(cost, r.x, method="BFGS")
        if best is None or r.fun < best.fun:
            best = r
    return sorted(unpack(best.x), key=lambda rt: rt[1]), np.std(base_s(f)) * 1e6, best.fun


def write_sections(sections, path, description):
    """17 significant digits; the last section's feed-forward values trimmed
    so that the printed cascade, read back, has DC gain 1."""
    text = lambda v: "%.16e" % v
    rows = [[text(v) for v in c] for c in sections]
    for _ in range(4):
        parsed = [[float(s) for s in r] for r in rows]
        g = design_iir.dc_gain(parsed)
        rows[-1][3:] = [text(v / g) for v in parsed[-1][3:]]
    with open(path, "w", newline="\n") as out:
        out.write("%d\n" % len(rows))
        out.write(description + "\n")
        out.write("\n\n".join("\n".join(r) for r in rows) + "\n")


def cascade(sections, w):
    """Complex response of the file's sections at angular frequencies w."""
    z1 = np.exp(-1j * np.asarray(w, dtype=float))
    h = np.ones(z1.shape, dtype=complex)
    for c in sections:
        h *= c[0] * (c[3] + c[4] * z1 + c[5] * z1 * z1) / (1.0 + c[1] * z1 + c[2] * z1 * z1)
    return h


def group_delay_s(sections, f_hz, rate):
    """Group delay in seconds of the cascade at f_hz, running at rate."""
    total = np.zeros_like(f_hz)
    w = 2.0 * np.pi * f_hz / rate
    for c in sections:
        b = [c[0] * c[3], c[0] * c[4], c[0] * c[5]]
        a = [1.0, c[1], c[2]]
        total += ss.group_delay((b, a), w=w)[1]
    return total / rate


def figures(sections, k):
    wp, ws = pass_edge(k), stop_edge(k)
    f = np.arange(GRID) / GRID  # of Nyquist
    db = 20.0 * np.log10(np.maximum(np.abs(cascade(sections, np.pi * f)), 1e-300))
    radii = []
    for c in sections:
        radii += list(np.abs(np.roots([1.0, c[1], c[2]])))
    rate = SOURCE_HZ * 2 ** k
    gd = group_delay_s(sections, np.array([10.0, 19000.0, 20000.0]), rate)
    return {
        "pass_min_db": db[f <= wp].min(),
        "pass_max_db": db[f <= wp].max(),
        "stop_db": -db[f >= ws].max(),
        "max_radius": max(radii),
        "dc_gain": design_iir.dc_gain(sections),
        "gd10_us": gd[0] * 1e6,
        "spread_us": (gd[1] - gd[0]) * 1e6,
    }


def meets(fig, k):
    return (fig["pass_min_db"] >= -1e-9 and fig["pass_max_db"] <= RIPPLE_DB * 1.001
            and fig["stop_db"] >= atten_for(k) and fig["max_radius"] < REQ_RADIUS
            and abs(fig["dc_gain"] - 1.0) < 1e-12)


def chain_figures(step_sections, levels, per_step):
    """Pass band (dB) and group delay (s) of the chain: step 1 the common
    file, steps 2..levels per step (or the common file again: the old chain)."""
    f = np.linspace(1.0, PASS_OF_SOURCE * SOURCE_HZ, 4000)
    fgd = np.linspace(10.0, 19000.0, 400)
    db = np.zeros_like(f)
    gd = np.zeros_like(fgd)
    for k in range(1, levels + 1):
        s = step_sections[k] if per_step else step_sections[1]
        rate = SOURCE_HZ * 2 ** k
        db += 20.0 * np.log10(np.abs(cascade(s, 2.0 * np.pi * f / rate)))
        gd += group_delay_s(s, fgd, rate)
    return db, gd


def chain_peaks(step_sections, levels, per_step):
    """Peak of a full-scale 1 kHz square and of full-scale uniform white
    noise (three seeds, 0.7 s) at the last step, each step run as the engine
    runs it up to rounding (scipy's sosfilt)."""
    sos = {k: np.array([[c[0] * c[3], c[0] * c[4], c[0] * c[5], 1.0, c[1], c[2]]
                        for c in (step_sections[k] if per_step else step_sections[1])])
           for k in range(1, levels + 1)}

    def up(x):
        for k in range(1, levels + 1):
            z = np.zeros(2 * len(x))
            z[::2] = 2.0 * x
            x = ss.sosfilt(sos[k], z)
        return x

    t = np.arange(8000)
    lead = np.zeros(882)
    square = np.concatenate([lead, np.where((t * 1000.0 / SOURCE_HZ) % 1.0 < 0.5, 1.0, -1.0)])
    noise = max(np.abs(up(np.random.default_rng(s).uniform(-1, 1, 30000))).max() for s in range(3))
    return np.abs(up(square)).max(), noise


def main(argv):
    step_sections = {1: design_iir.read_sections(os.path.join(OUT_DIR, "IIRFilter.dat"))}
    ok = True
    print("step | sections | pass band (dB) | widened edge | stop band from | stop band | max radius | "
          "group delay at 10 Hz | spread to 19 kHz | mult/output")
    designs = {k: design(k) for k in STEPS}
    # Step 2's equaliser flattens the chain of step 1 (the common file) and
    # the elliptic sections of every step.
    def base_s(f):
        t = group_delay_s(step_sections[1], f, SOURCE_HZ * 2.0)
        for k in STEPS:
            t = t + group_delay_s(designs[k][0], f, SOURCE_HZ * 2.0 ** k)
        return t
    eq_note = ""
    if EQ_SECTIONS:
        poles, before_us, after_us = equaliser(base_s, SOURCE_HZ * 2.0 ** EQ_STEP)
        designs[EQ_STEP][0].extend(allpass_sections(poles))
        eq_note = ", then %d all-pass phase-equaliser sections" % EQ_SECTIONS
        print("step %d's equaliser: the chain's group delay over %g..%g Hz varies by %.1f us "
              "(without it: %.1f us; standard deviation)" % (EQ_STEP, EQ_BAND_HZ[0], EQ_BAND_HZ[1],
                                                             after_us, before_us))
    for k in STEPS:
        sections, order, wp = designs[k]
        path = path_for(k)
        write_sections(sections, path,
                       "step %d: elliptic order %d, %g dB ripple to %.6g, %g dB from %.6g of Nyquist "
                       "(pass band needed to %.6g)%s; per section c0 c1 c2 c3 c4 c5"
                       % (k, order, RIPPLE_DB, wp, atten_for(k) + MARGIN_DB, stop_edge(k), pass_edge(k),
                          eq_note if k == EQ_STEP else ""))
        sections = design_iir.read_sections(path)
        step_sections[k] = sections
        fig = figures(sections, k)
        good = meets(fig, k)
        ok = ok and good
        rate = SOURCE_HZ * 2 ** k
        print("%2d | %d | %+.6f .. %+.6f | %.1f kHz | %.1f kHz | %.1f dB (>= %g) | %.5f | %.3f us (%.2f samples) | "
              "%.3f us | %d%s"
              % (k, len(sections), fig["pass_min_db"], fig["pass_max_db"], wp * rate / 2e3,
                 stop_edge(k) * rate / 2e3, fig["stop_db"], atten_for(k), fig["max_radius"],
                 fig["gd10_us"], fig["gd10_us"] * 1e-6 * rate, fig["spread_us"], 6 * len(sections),
                 "" if good else "  FIGURES NOT MET"))
        if abs(fig["dc_gain"] - 1.0) > 0:
            print("     DC gain - 1 = %.3g" % (fig["dc_gain"] - 1.0))
    print("chain (IIRFilter.dat, then steps 2..L; old: IIRFilter.dat at every step), 44.1 kHz source:")
    for levels in range(4, 12):
        db, gd = chain_figures(step_sections, levels, True)
        db_old, gd_old = chain_figures(step_sections, levels, False)
        within = db.max() <= CHAIN_RIPPLE_DB and db.min() >= -CHAIN_RIPPLE_DB
        ok = ok and within
        print("  DSD%-4d pass band %+.5f .. %+.5f dB (old %+.5f .. %+.5f); group delay at 10 Hz %.1f us (old %.1f), "
              "over 10 Hz..19 kHz from %+.1f to %+.1f us of it (old %+.1f .. %+.1f)%s"
              % (2 ** levels, db.min(), db.max(), db_old.min(), db_old.max(), gd[0] * 1e6, gd_old[0] * 1e6,
                 (gd.min() - gd[0]) * 1e6, (gd.max() - gd[0]) * 1e6,
                 (gd_old.min() - gd_old[0]) * 1e6, (gd_old.max() - gd_old[0]) * 1e6,
                 "" if within else "  OUTSIDE +-%g dB" % CHAIN_RIPPLE_DB))
    if "--peaks" in argv:
        for levels in (6, 8):
            sq, wn = chain_peaks(step_sections, levels, True)
            sq0, wn0 = chain_peaks(step_sections, levels, False)
            print("  DSD%d peaks at the last step: square %.3f (old %.3f), white noise %.3f (old %.3f)"
                  % (2 ** levels, sq, sq0, wn, wn0))
    print("figures met" if ok else "FIGURES NOT MET")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
