// The one door through which a job reaches the user while it runs: the
// progress window, the abort request and the two message boxes. What the job
// converts and with which settings it is handed as values (job_spec.h).
// The window program and the console driver each implement it.
//
// Texts are UTF-8 throughout. Every operation may be called from the batch
// worker thread and from the two channel threads of a job at the same time,
// so implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/catalogue.h"

namespace tolvane {

class JobContext {
 public:
  virtual ~JobContext() = default;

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
