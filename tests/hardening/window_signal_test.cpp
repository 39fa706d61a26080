// The window program ended by SIGTERM, SIGINT or SIGHUP in the middle of a
// conversion: it stops the run, removes every work file of the job, keeps
// an older output byte for byte, and ends with 128 + the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/dsp/coefficient_files.h"
#include "hardening/hardening_support.h"
#include "support/job_files.h"
#include "support/wav_builder.h"

namespace tolvane {
namespace {

using hardening::FilesBelow;
using hardening::Process;
using hardening::ProcessResult;
using hardening::ReadFile;
using hardening::TempDir;
using hardening::WorkFilesBelow;
namespace fs = std::filesystem;

TEST(WindowSignals, AKillMidConversionLeavesNoWorkFile) {
  TempDir dir;
  for (const char* name : {kFirFileName, kIirFileName, kNoiseShapingFileName})
    fs::copy_file(std::string(TOLVANE_TEST_DATA_DIR) + "/coeffs/" + name, dir / name);
  fs::create_directories(dir / "src");
  const std::string source = dir / "src/long.wav";
  testing::WavSpec spec;
  // 40 s: the split and both channels take long enough to be caught.
  testing::WriteSineWav(source, spec, 997.0, 0.5, 40 * 44100);
  const std::string output = dir / "src/long_DSD16.dff";
  const std::string old = "FRM8 an older conversion the user keeps";
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    std::ofstream(output, std::ios::binary) << old;
    Process window;
    ASSERT_TRUE(window.Start({TOLVANE_WINDOW_SIGNAL_DRIVER, dir.path(), source}, dir.path(),
                             {"QT_QPA_PLATFORM=offscreen"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window.Running() && WorkFilesBelow(dir / "src").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(WorkFilesBelow(dir / "src").empty()) << "the job made no work file";
    kill(window.pid(), signo);
    const ProcessResult r = window.Wait(120);
    EXPECT_EQ(r.signal, 0) << "ended by the signal itself: " << r.err;
    EXPECT_EQ(r.exitCode, 128 + signo) << r.err;
    EXPECT_EQ(WorkFilesBelow(dir / "src"), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(output), old);
    EXPECT_EQ(FilesBelow(dir / "src"), (std::vector<std::string>{"long.wav", "long_DSD16.dff"}));
  }
}

}  // namespace
}  // namespace tolvane
