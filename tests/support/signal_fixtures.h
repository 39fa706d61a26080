// Fixtures shared by the signal-path tests: a temporary folder, raw work
// files, hashes of bit streams, and inputs and coefficient sets that come
// out the same on every machine (no libm in them).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/coefficient_files.h"
#include "support/test_files.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

// A channel work file: native (little-endian) doubles.
inline void WriteDoubles(const fs::path& p, const std::vector<double>& v) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!v.empty()) {
    ASSERT_EQ(std::fwrite(v.data(), 8, v.size(), f), v.size());
  }
  std::fclose(f);
}

// A channel work file read back. Its length must be whole doubles.
inline std::vector<double> ReadDoubles(const fs::path& p) {
  const std::vector<uint8_t> bytes = ReadBytes(p);
  EXPECT_EQ(bytes.size() % 8, 0u) << p;
  std::vector<double> v(bytes.size() / 8);
  for (std::size_t i = 0; i < v.size(); ++i) {
    uint64_t u = 0;
    for (int b = 7; b >= 0; --b) u = (u << 8) | bytes[i * 8 + std::size_t(b)];
    std::memcpy(&v[i], &u, 8);
  }
  return v;
}

inline uint64_t Fnv1a64(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

inline std::vector<double> RandomSignal(std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = value(rng);
  return x;
}

// ((1 - z^-1) / (1 - r z^-1))^8: zeros at DC, poles at r. The binomials are
// formed by repeated products (no pow) so the set is the same everywhere.
inline NoiseShapingCoeffs EighthOrder(double r = 0.9) {
  NoiseShapingCoeffs c;
  c.order = 8;
  double binom = 1.0, rk = 1.0;
  for (int k = 1; k <= 8; ++k) {
    binom = binom * (8 - k + 1) / k;
    rk = rk * r;
    const double sign = (k % 2) ? 1.0 : -1.0;  // -(-1)^k
    c.n.push_back(sign * binom);
    c.d.push_back(sign * binom * rk);
  }
  return c;
}

// A tone from a rotation by fixed literals plus LCG noise.
inline std::vector<double> GeneratedProgramme(std::size_t n) {
  const double cr = 0.99968418928329994, sr = 0.025130095443337479;
  double re = 1.0, im = 0.0;
  uint64_t lcg = 2024;
  std::vector<double> x(n);
  for (std::size_t t = 0; t < n; ++t) {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    x[t] = 0.5 * im + 0.01 * (double(lcg >> 11) * 0x1.0p-53 - 0.5);
    const double nre = re * cr - im * sr;
    im = re * sr + im * cr;
    re = nre;
  }
  return x;
}

}  // namespace tolvane::testing
