// Spectrum picture of measured channels: noise density in dB/Hz over a
// logarithmic frequency axis from 10 Hz to half the rate, every channel in
// its own colour, the 20 kHz edge of the audio band marked. Drawn with Qt's
// painter into a PNG; needs a QGuiApplication (offscreen is fine).
#pragma once

#include <string>
#include <vector>

#include "tools/analysis.h"

namespace tolvane::analysis {

struct PlotChannel {
  std::string name;                 // legend text, e.g. "SLFT"
  const ChannelMeasurement* measurement;  // with binPower kept
};

// Writes the picture; false with a reason when nothing could be written.
bool WriteSpectrumPng(const std::string& path, const std::string& title,
                      const std::vector<PlotChannel>& channels, Text& error);

}  // namespace tolvane::analysis
