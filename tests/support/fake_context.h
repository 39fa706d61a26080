// A JobContext for tests: settings and list cells set by the test, every
// progress call recorded, questions answered from a script. The engine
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
#include "engine/sources/wav_input.h"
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
  std::string outputFolder;
  std::string coefficientFolder = ".";
  std::atomic<bool> mayContinue{true};
  // Answers to Ask, in order; when empty, defaultAnswer.
  std::deque<bool> answers;
  bool defaultAnswer = true;
  // Called (if set) on every MayContinue, e.g. to abort after k calls.
  std::function<bool()> continueHook;

  void SetRow(int row, const WavInfo& info) {
    std::lock_guard lock(mutex_);
    rows_[row] = {info.name, info.rate, info.bits, info.path, info.size};
  }

  DsdRate Rate() override { return rate; }
  Precision PrecisionMode() override { return precision; }
  std::string CellText(int row, int column) override {
    std::lock_guard lock(mutex_);
    auto it = rows_.find(row);
    if (it == rows_.end() || column < 0 || column >= 5) return {};
    return it->second[column];
  }
  std::string OutputFolder() override { return outputFolder; }
  std::string CoefficientFolder() override { return coefficientFolder; }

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
  std::map<int, std::vector<std::string>> rows_;
};

}  // namespace tolvane::testing
