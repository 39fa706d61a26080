// The one door through which the engine reaches the user: settings, list
// cells, the progress window, the abort request and the two message boxes.
// The window program and the console driver each implement it; the engine
// keeps no settings of its own.
//
// Texts are UTF-8 throughout. Every operation may be called from the batch
// worker thread and from the two channel threads of a job at the same time,
// so implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/catalogue.h"
#include "engine/common/settings.h"

namespace tolvane {

class JobContext {
 public:
  virtual ~JobContext() = default;

  // Selection of the rate box.
  virtual DsdRate Rate() = 0;
  // Selection of the precision box.
  virtual Precision PrecisionMode() = 0;
  // The kind of output file; DSDIFF unless a driver offers a choice.
  virtual OutputFormat Format() { return OutputFormat::kDsdiff; }
  // Text of one cell of the file list (columns as in WavInfo).
  virtual std::string CellText(int row, int column) = 0;
  // The chosen output folder, unchanged; may be empty.
  virtual std::string OutputFolder() = 0;
  // Folder the coefficient files are read from. The window program answers
  // "." (the working directory).
  virtual std::string CoefficientFolder() = 0;

  // The language of the texts the engine hands over (stage texts, the
  // upper line, questions); the driver's choice, made at its start.
  virtual Language TextLanguage() { return Language::kJapanese; }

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

}  // namespace tolvane
