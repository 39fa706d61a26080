// A JobContext for tests: settings and rows set by the test (Spec gives a
// row's JobSpec), every progress call recorded, questions answered from a
// script. The engine
// reports failures in its statuses; a message box it showed itself would
// land in tells, which tests expect to stay empty.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/job/job_context.h"
#include "engine/common/settings.h"
#include "engine/job/job_spec.h"
#include "engine/sources/source_info.h"
#include "support/status_print.h"

namespace tolvane::testing {

class FakeContext : public JobContext {
 public:
  struct Message {
    std::string text;
    std::string caption;
  };

  DsdRate rate = DsdRate::kDsd16;
  Precision precision = Precision::kHigh;
  OutputFormat format = OutputFormat::kDsdiff;
  std::string outputFolder;
  std::string coefficientFolder = ".";
  // The driver's language, in which the job gives its progress texts.
  Language language = Language::kJapanese;
  std::atomic<bool> mayContinue{true};
  // Answers to Ask, in order; when empty, defaultAnswer.
  std::deque<bool> answers;
  bool defaultAnswer = true;
  // Called (if set) on every MayContinue, e.g. to abort after k calls.
  std::function<bool()> continueHook;

  void SetRow(int row, const SourceInfo& info) {
    std::lock_guard lock(mutex_);
    rows_[row] = info;
  }

  // The row's source with the context's settings.
  JobSpec Spec(int row) {
    JobSpec spec;
    {
      std::lock_guard lock(mutex_);
      auto it = rows_.find(row);
      if (it != rows_.end()) spec.source = it->second;
    }
    spec.rate = rate;
    spec.precision = precision;
    spec.format = format;
    spec.outputFolder = outputFolder;
    spec.coefficientFolder = coefficientFolder;
    return spec;
  }

  void SetUpperLine(const std::string& text) override {
    std::lock_guard lock(mutex_);
    upperLines.push_back(text);
  }
  void SetStageText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    stageTexts.push_back(text);
  }
  void SetProgressRange(int32_t max) override {
    std::lock_guard lock(mutex_);
    ranges.push_back(max);
  }
  void SetProgressPosition(int32_t pos) override {
    std::lock_guard lock(mutex_);
    positions.push_back(pos);
  }
  Language TextLanguage() override { return language; }
  bool MayContinue() override {
    if (continueHook && !continueHook()) mayContinue = false;
    return mayContinue;
  }
  bool Ask(const std::string& text, const std::string& caption) override {
    std::lock_guard lock(mutex_);
    questions.push_back({text, caption});
    if (answers.empty()) return defaultAnswer;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  void Tell(const std::string& text, const std::string& caption) override {
    std::lock_guard lock(mutex_);
    tells.push_back({text, caption});
  }

  // Recorded calls. Read them after the job has returned.
  std::vector<std::string> upperLines, stageTexts;
  std::vector<int32_t> ranges, positions;
  std::vector<Message> questions, tells;

 private:
  std::mutex mutex_;
  std::map<int, SourceInfo> rows_;
};

// A source as a probe would describe it, for jobs whose stages are doubles
// or whose source is made by the test.
inline SourceInfo TestSource(const std::string& path, uint32_t rate, SampleFormat format,
                             uint64_t frames, uint32_t channels = 2) {
  SourceInfo info;
  info.path = path;
  const std::string file = path.substr(path.rfind('/') + 1);
  info.name = file.substr(0, file.rfind('.'));
  info.sampleRate = rate;
  info.channels = channels;
  info.format = format;
  info.frames = frames;
  info.presentDataBytes = info.claimedDataBytes = frames * channels * (SampleBits(format) / 8);
  return info;
}

}  // namespace tolvane::testing
