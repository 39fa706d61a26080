#!/usr/bin/python3
"""Reference check of the per-step interpolation files, without the engine:
the whole doubling chain with step 1 on the common file and steps 2..L on
FIRFilter_<k>.dat / IIRFilter_<k>.dat ("new"), against the chain with the
common file at every step ("old", today's engine).

  images   For a 0 dBFS tone anywhere in 20 Hz..22.05 kHz, every image the
           chain leaves is followed exactly through the steps (zero-stuffing
           mirrors each line about the step's input rate, the step's filter
           scales it), and summed per octave band (25-50 kHz, 50-100 kHz,
           ... up to Nyquist). The worst tone per band, old and new chain,
           against the modulator's own noise power in that band (measured
           by chain_sim on the -6 dBFS tone with the old chain). The
           attenuation of every step was chosen from this table: a new image
           at least 20 dB below the noise, or no higher than the old chain's.
  quality  The quality table's measurement (997 Hz at -6 and 0 dBFS, the
           rate's noise-shaping file, analysed as tolvane-analyze does) at
           every rate, both precisions, old and new chain; each figure the
           mean of runs at levels a millionth of a dB apart, since the
           modulator's chaos alone moves one run's SNR by tenths of a dB.
  signals  At DSD64 and DSD256, both precisions, old and new: the peak at
           the last step of a full-scale 1 kHz square and of full-scale
           uniform white noise (three seeds); the FIR chains' in-band
           difference (aligned by their delays) on a 0 dBFS 997 Hz tone and
           on the noise; the band powers above 20 kHz of the noise.

  cost     Multiplications per DSD output sample of the chain, today's FFT
           stages against the per-step chain, both paths.

Usage: check_chain.py [images] [quality] [signals] [cost] [--rates "64 256"]
(all four by default). chain_sim (chain_sim.cpp) is built by CMake with the engine
(TOLVANE_BUILD_DIR names the build folder, build/ by default); runs go in parallel, at most 5 at a time and with the
DSD2048 runs (about 6 GB each) at most two at a time.
"""
import os
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import design_fir
import design_iir

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
COEFFS = os.path.normpath(os.path.join(HERE, ".."))
WORK = os.path.join(tempfile.gettempdir(), "tolvane_chain_sim")
BUILD = os.environ.get("TOLVANE_BUILD_DIR", os.path.join(ROOT, "build"))
SIM = os.path.join(BUILD, "coefficients", "design", "chain_sim")
SOURCE_HZ = 44100.0
RATES = [16, 32, 64, 128, 256, 512, 1024, 2048]
MARGIN_DB = 20.0
RUNS = {-6: 6, 0: 3}


def build_sim():
    """The simulator as CMake builds it beside the engine it includes."""
    os.makedirs(WORK, exist_ok=True)
    subprocess.check_call(["cmake", "--build", BUILD, "--target", "chain_sim"])


class Pool:
    """Runs chain_sim jobs in parallel within a memory budget (GB)."""

    def __init__(self, workers=5, budget_gb=13.0):
        self.executor = ThreadPoolExecutor(workers)
        self.cond = threading.Condition()
        self.free = budget_gb

    @staticmethod
    def gigabytes(mult):
        return 6.0 * mult / 2048.0 + 0.2

    def run(self, mult, *args):
        def job():
            need = self.gigabytes(mult)
            with self.cond:
                self.cond.wait_for(lambda: self.free >= need)
                self.free -= need
            try:
                out = subprocess.run([SIM] + [str(a) for a in args], check=True,
                                     capture_output=True, text=True)
                return out.stdout.strip()
            finally:
                with self.cond:
                    self.free += need
                    self.cond.notify_all()
        return self.executor.submit(job)


def parse_quality(line):
    t = line.split()
    return {"snr": float(t[1]), "level": float(t[3]), "dens": [float(v) for v in t[5:]]}


def octave_bands(rate):
    bands, lo = [], 25000.0
    while 2.0 * lo <= rate / 2.0 + 1.0:
        bands.append((lo, 2.0 * lo))
        lo *= 2.0
    return bands


# --- images: exact propagation of a tone's lines through the chain -----------

def fir_amplitude(h, f_hz, rate):
    """|zero-phase response| of a symmetric FIR at f_hz (any shape)."""
    c = (len(h) - 1) // 2
    w = 2.0 * np.pi * np.ravel(f_hz) / rate
    a = np.full(w.shape, h[c])
    for m in range(1, c + 1):
        if h[c + m] != 0.0:
            a += 2.0 * h[c + m] * np.cos(m * w)
    return np.abs(a).reshape(np.shape(f_hz))


def iir_amplitude(sections, f_hz, rate):
    w = 2.0 * np.pi * np.ravel(f_hz) / rate
    z1 = np.exp(-1j * w)
    h = np.ones(w.shape, dtype=complex)
    for c in sections:
        h *= c[0] * (c[3] + c[4] * z1 + c[5] * z1 * z1) / (1.0 + c[1] * z1 + c[2] * z1 * z1)
    return np.abs(h).reshape(np.shape(f_hz))


def load_chains():
    fir = {1: design_fir.read_taps(os.path.join(COEFFS, "FIRFilter.dat"))}
    iir = {1: design_iir.read_sections(os.path.join(COEFFS, "IIRFilter.dat"))}
    for k in range(2, 12):
        fir[k] = design_fir.read_taps(os.path.join(COEFFS, "FIRFilter_%d.dat" % k))
        iir[k] = design_iir.read_sections(os.path.join(COEFFS, "IIRFilter_%d.dat" % k))
    return fir, iir


def image_lines(amplitude, filters, levels, tones, per_step):
    """Frequencies and amplitudes of every line at the last step, the tone
    itself first, for each tone (rows)."""
    f = tones[:, None].copy()
    a = np.ones_like(f)
    for k in range(1, levels + 1):
        rate_in = SOURCE_HZ * 2 ** (k - 1)
        f = np.concatenate([f, rate_in - f], axis=1)
        a = np.concatenate([a, a], axis=1)
        a = a * amplitude(filters[k if per_step else 1], f, 2.0 * rate_in)
    return f, a


def band_images(amplitude, filters, levels, tones, per_step):
    """Image power (dB re. the tone) per octave band, per tone."""
    f, a = image_lines(amplitude, filters, levels, tones, per_step)
    p = a[:, 1:] ** 2
    f = f[:, 1:]
    out = []
    for lo, hi in octave_bands(SOURCE_HZ * 2 ** levels):
        s = np.where((f >= lo) & (f <= hi), p, 0.0).sum(axis=1)
        out.append(10.0 * np.log10(np.maximum(s, 1e-320)))
    return np.array(out)  # bands x tones


def noise_powers(pool, rates):
    """The modulator's noise power per octave band (dB re. a 0 dBFS sine),
    from the -6 dBFS tone through the old chain, high precision."""
    jobs = {m: pool.run(m, "quality", COEFFS, m, "high", "old", -6) for m in rates}
    out = {}
    for m, job in jobs.items():
        dens = parse_quality(job.result())["dens"]
        out[m] = [d + 10.0 * np.log10(hi - lo) for d, (lo, hi) in
                  zip(dens, octave_bands(SOURCE_HZ * m))]
    return out


def images(pool, rates):
    fir, iir = load_chains()
    # The whole source band: content above 20 kHz passes step 1's
    # transition band partly, and its images with it.
    tones = np.unique(np.concatenate([np.geomspace(20.0, 20000.0, 600),
                                      np.linspace(20000.0, SOURCE_HZ / 2.0, 400), [997.0]]))
    i997 = int(np.argmin(np.abs(tones - 997.0)))
    noise = noise_powers(pool, rates)
    worst_margin = {}
    for path, amp, filters in (("high", fir_amplitude, fir), ("low", iir_amplitude, iir)):
        print("\n### Images, %s precision (dB re. a 0 dBFS tone; noise: the modulator's power in the band)"
              % path)
        print("| rate | band | noise | old: worst tone | new: worst tone | new: 997 Hz at -6 dBFS | "
              "new below noise |")
        print("|---|---|---|---|---|---|---|")
        for m in rates:
            levels = int(round(np.log2(m)))
            old = band_images(amp, filters, levels, tones, False)
            new = band_images(amp, filters, levels, tones, True)
            for b, (lo, hi) in enumerate(octave_bands(SOURCE_HZ * m)):
                n = noise[m][b]
                wo, wn = old[b].max(), new[b].max()
                t997 = new[b][i997] - 6.0
                ok = wn <= n - MARGIN_DB or wn <= wo + 0.05
                worst_margin[(path, m)] = min(worst_margin.get((path, m), 1e9), n - wn)
                print("| DSD%d | %s | %.1f | %.1f | %.1f | %.1f | %.1f%s |"
                      % (m, band_name(lo, hi), n, wo, wn, t997, n - wn,
                         "" if ok else " (ABOVE)"))
    return worst_margin


def band_name(lo, hi):
    def k(v):
        return ("%g k" % (v / 1e3)) if v < 1e6 else ("%g M" % (v / 1e6))
    return "%s-%sHz" % (k(lo), k(hi))


# --- quality -------------------------------------------------------------------

def quality(pool, rates):
    """Every figure as the mean of runs with the tone starting at different
    phases: one run's SNR and densities move by a few tenths of a dB with
    where the sine's samples fall (each chain's own delay shifts them too),
    so single runs of two chains differ by that much for no other reason.
    The spread over the phases is printed."""
    runs = {}
    for m in rates:
        for p in ("high", "low"):
            for c in ("old", "new"):
                for lvl in (-6, 0):
                    for i in range(RUNS[lvl]):
                        runs[(m, p, c, lvl, i)] = pool.run(m, "quality", COEFFS, m, p, c, lvl, 997, 0.9 * i)
    print("\n### Quality (simulated chain and the engine's modulator; mean of %d phases at -6 dBFS, "
          "%d at 0 dBFS; [range over the -6 dBFS phases])" % (RUNS[-6], RUNS[0]))
    print("| rate | precision | SNR -6 dBFS old | new | SNR 0 dBFS old / new | "
          "level -6 old / new | 25-50 kHz old / new | 50-100 kHz old / new |")
    print("|---|---|---|---|---|---|---|---|")
    worst = 0.0
    for m in rates:
        for p in ("high", "low"):
            q = {}
            for c in ("old", "new"):
                for lvl in (-6, 0):
                    q[(c, lvl)] = [parse_quality(runs[(m, p, c, lvl, i)].result()) for i in range(RUNS[lvl])]

            def mean(c, lvl, key, i=None):
                vals = [r[key] if i is None else r[key][i] for r in q[(c, lvl)] if i is None or len(r[key]) > i]
                return float(np.mean(vals)) if vals else float("nan")

            def span(c, key="snr", i=None):
                v = [r[key] if i is None else r[key][i] for r in q[(c, -6)]]
                return "%.2f [%.2f..%.2f]" % (np.mean(v), min(v), max(v))
            d6 = mean("new", -6, "snr") - mean("old", -6, "snr")
            d0 = mean("new", 0, "snr") - mean("old", 0, "snr")
            worst = max(worst, abs(d6), abs(d0))
            d50 = "%s / %s" % (span("old", "dens", 0), span("new", "dens", 0))
            d100 = ("%s / %s" % (span("old", "dens", 1), span("new", "dens", 1))
                    if len(q[("old", -6)][0]["dens"]) > 1 else "-")
            print("| DSD%d | %s | %s | %s | %.2f / %.2f | %.4f / %.4f | %s | %s |"
                  % (m, p, span("old"), span("new"), mean("old", 0, "snr"), mean("new", 0, "snr"),
                     mean("old", -6, "level"), mean("new", -6, "level"), d50, d100))
    print("largest change of a mean SNR, old -> new: %.2f dB" % worst)
    return worst


# --- signals -------------------------------------------------------------------

def delay_of(m, chain):
    out = subprocess.run([SIM, "delay", COEFFS, str(m), chain], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[1])


def signals(pool, rates):
    kinds = [("square", 0), ("noise", 1), ("noise", 2), ("noise", 3), ("tone:997", 0)]
    runs = {}
    for m in rates:
        for p in ("high", "low"):
            for c in ("old", "new"):
                for kind, param in kinds:
                    raw = ""
                    if p == "high" and (kind, param) in (("tone:997", 0), ("noise", 1)):
                        raw = os.path.join(WORK, "%d_%s_%s_%s.raw" % (m, c, kind.replace(":", ""), param))
                    args = ["signal", COEFFS, m, p, c, kind, param] + ([raw] if raw else [])
                    runs[(m, p, c, kind, param)] = (pool.run(m, *args), raw)

    def res(key):
        t = runs[key][0].result().split()
        return {"peak": float(t[1]), "band": float(t[3]), "bands": [float(v) for v in t[5:]]}

    print("\n### Peaks at the last step (1 = full scale; the modulator meets half of it)")
    print("| rate | precision | square old / new | white noise old / new (largest of three seeds) |")
    print("|---|---|---|---|")
    for m in rates:
        for p in ("high", "low"):
            sq = [res((m, p, c, "square", 0))["peak"] for c in ("old", "new")]
            wn = [max(res((m, p, c, "noise", s))["peak"] for s in (1, 2, 3)) for c in ("old", "new")]
            print("| DSD%d | %s | %.3f / %.3f | %.3f / %.3f |" % (m, p, sq[0], sq[1], wn[0], wn[1]))
    print("\n### FIR chains, new against old in 0-20 kHz (aligned by the delay difference)")
    for m in rates:
        shift = delay_of(m, "old") - delay_of(m, "new")
        for kind, param in (("tone:997", 0), ("noise", 1)):
            a = runs[(m, "high", "old", kind, param)]
            b = runs[(m, "high", "new", kind, param)]
            a[0].result()
            b[0].result()
            out = subprocess.run([SIM, "diff", a[1], b[1], str(m), str(shift)], check=True,
                                 capture_output=True, text=True).stdout.strip()
            print("DSD%d %s: %s (delay old - new: %d samples)" % (m, kind if kind != "noise" else
                                                                  "white noise", out, shift))
            os.remove(a[1])
            os.remove(b[1])
    print("\n### Full-scale white noise (seed 1) above 20 kHz: band power, dB re. a 0 dBFS sine")
    for m in rates:
        bands = octave_bands(SOURCE_HZ * m)
        print("DSD%d: %s" % (m, ", ".join(band_name(lo, hi) for lo, hi in bands)))
        for p in ("high", "low"):
            for c in ("old", "new"):
                r = res((m, p, c, "noise", 1))
                print("  %s %s: in band %.2f; %s" % (p, c, r["band"], " ".join("%.1f" % v for v in r["bands"])))


# --- cost ----------------------------------------------------------------------

def fft_mults_per_output(f):
    """Real multiplications per output sample of one overlap-add stage of
    transform length f (forward and inverse real transforms by the
    split-radix count, (f/2) log2 f - f + 4 each, and the kernel product,
    4 per bin), which yields f/2 outputs."""
    per_transform = (f / 2.0) * np.log2(f) - f + 4.0
    return (2.0 * per_transform + 4.0 * (f / 2.0 + 1.0)) / (f / 2.0)


def direct_mults_per_output(taps):
    """Products per output of the polyphase step with zero taps skipped,
    and the final factor 2."""
    nonzero = [v != 0.0 for v in taps]
    even = sum(nonzero[0::2])
    odd = sum(nonzero[1::2])
    return (even + odd) / 2.0 + 1.0


def cost(rates):
    fir, iir = load_chains()
    j = len(fir[1])
    print("\n### Multiplications per DSD output sample (the chain only)")
    print("| rate | high: today (FFT, every step) | high: step 1 FFT + per-step | high: all direct | "
          "low: today | low: per-step | modulator |")
    print("|---|---|---|---|---|---|---|")
    for m in rates:
        levels = int(round(np.log2(m)))
        w = {k: 2.0 ** (k - levels) for k in range(1, levels + 1)}  # outputs per DSD sample
        fft = {k: fft_mults_per_output((j + 1) * 2 ** k) for k in w}
        today = sum(fft[k] * w[k] for k in w)
        steps = sum(direct_mults_per_output(fir[k]) * w[k] for k in w if k >= 2)
        direct1 = direct_mults_per_output(fir[1]) * w[1]
        low_today = sum(6.0 * len(iir[1]) * w[k] for k in w)
        low_new = sum(6.0 * len(iir[k if k >= 2 else 1]) * w[k] for k in w)
        order = int(open(os.path.join(COEFFS, "NoiseShapingCoeff_DSD%d.dat" % m)).readline())
        print("| DSD%d | %.1f | %.1f | %.1f | %.1f | %.1f | %d (order %d) |"
              % (m, today, fft[1] * w[1] + steps, direct1 + steps, low_today, low_new,
                 2 * order + 1, order))


def main(argv):
    parts = [a for a in argv if a in ("images", "quality", "signals", "cost")] or ["images", "quality", "signals",
                                                                                    "cost"]
    rates = RATES
    if "--rates" in argv:
        rates = [int(v) for v in argv[argv.index("--rates") + 1].split()]
    if "cost" in parts:
        cost(rates)
    if parts == ["cost"]:
        return 0
    build_sim()
    pool = Pool()
    if "images" in parts:
        images(pool, rates)
    if "quality" in parts:
        quality(pool, rates)
    if "signals" in parts:
        signals(pool, [m for m in rates if m in (64, 256)] or rates[:1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
