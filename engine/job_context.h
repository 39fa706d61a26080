// The one door through which the engine reaches the user: settings, list
// cells, the progress window, the abort request and the two message boxes.
// The window program and the console driver each implement it; the engine
// keeps no settings of its own.
//
// Texts are UTF-8 throughout. Every operation may be called from the batch
// worker thread and from the two channel threads of a job at the same time,
// so implementations must be thread-safe.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tolvane {

class JobContext {
 public:
  virtual ~JobContext() = default;

  // Selection of the rate box: 0 ... 7 for DSD16 ... DSD2048.
  virtual int RateIndex() = 0;
  // Selection of the precision box: 0 high, 1 low.
  virtual int Precision() = 0;
  // Text of one cell of the file list (columns as in WavInfo).
  virtual std::string CellText(int row, int column) = 0;
  // The chosen output folder, unchanged; may be empty.
  virtual std::string OutputFolder() = 0;
  // Folder that FIRFilter.dat, IIRFilter.dat and NoiseShapingCoeff.dat are
  // read from. The window program answers "." (the working directory).
  virtual std::string CoefficientFolder() = 0;

  // Progress window.
  virtual void SetUpperLine(const std::string& text) = 0;
  virtual void SetStageText(const std::string& text) = 0;
  virtual void SetProgressRange(int32_t max) = 0;  // low limit is always 0
  virtual void SetProgressPosition(int32_t pos) = 0;

  // The continue flag: false once the user asked to abort.
  virtual bool MayContinue() = 0;

  // Modal question with Yes and No; true for Yes. Blocks until answered.
  virtual bool Ask(const std::string& text, const std::string& caption) = 0;
  // Modal message with an OK button. Blocks until closed.
  virtual void Tell(const std::string& text, const std::string& caption) = 0;
};

// Stage operations the conversion job calls. Each takes the context first,
// returns true on success and closes none of the files it is handed.
// ratio is the upsampling ratio, a power of two from 1 to 2048.

// Fills the two channel work files (open "wb", empty) with leading silence
// and the source's samples as little-endian doubles.
bool SplitChannels(JobContext& ctx, const std::string& sourcePath,
                   std::FILE* left, std::FILE* right, uint32_t ratio);

// Raises one channel to the DSD rate by FFT block convolution and modulates
// it into the 1-bit work file. Takes jobLock itself for set-up and tear-down
// and leaves it released.
bool ConvertChannelHighPrecision(JobContext& ctx, std::FILE* oneBitOut,
                                 std::FILE* channelIn, uint32_t ratio,
                                 omp_lock_t* jobLock);

// The same through the IIR doubling stages, in 4096 progress steps.
bool ConvertChannelLowPrecision(JobContext& ctx, std::FILE* oneBitOut,
                                std::FILE* channelIn, uint32_t ratio);

// Packs the last n samples of each 1-bit work file into the DSDIFF output
// (open "wb", empty). n comes from the row's cells and the rate index.
bool WriteDsdiff(JobContext& ctx, std::FILE* left, std::FILE* right,
                 std::FILE* output, int row);

// The progress window's stage texts.
inline constexpr const char* kStagePreparing = "アップサンプリングの準備中";
inline constexpr const char* kStageConverting = "DSD変換中";
inline constexpr const char* kStageWriting = "書き出し中";

// DSD multiple of a rate index: 16 << index.
inline uint32_t DsdMultiple(int rateIndex) { return 16u << rateIndex; }

}  // namespace tolvane
