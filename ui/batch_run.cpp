// The batch run: one worker thread converts the rows one after another
// while the progress window shows how far it has got.
#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdio>

#include "engine/conversion_job.h"
#include "engine/wav_input.h"
#include "engine/work_files.h"
#include "resources/texts.h"
#include "ui/main_window.h"
#include "ui/progress_window.h"
#include "ui_main_window.h"

void CTolvaneDlg::OnRunAll() {
  if (IsRunning() || closing_) return;  // one run at a time
  runScope_ = "All";
  if (ui_->list1000->topLevelItemCount() > 0) StartWorker();
}

void CTolvaneDlg::OnRunSelected() {
  if (IsRunning() || closing_) return;
  if (NextSelectedRow(-1) < 0) return;
  runScope_ = "One";
  StartWorker();
}

void CTolvaneDlg::StartWorker() {
  worker_ = std::thread([this] {
    RunBatch();
    QMetaObject::invokeMethod(this, [this] { OnWorkerEnded(); }, Qt::QueuedConnection);
  });
}

void CTolvaneDlg::OnWorkerEnded() {
  if (worker_.joinable()) worker_.join();
  const PendingClose close = pendingClose_;
  pendingClose_ = PendingClose::None;
  closing_ = false;
  emit runEnded();
  if (close == PendingClose::Cancel) reject();
  if (close == PendingClose::Ok) accept();
}

void CTolvaneDlg::SetRunControlsEnabled(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{
           ui_->runAll1004, ui_->deleteAll1005, ui_->run1006, ui_->delete1007, ui_->browse1015,
           ui_->rateBox1003, ui_->precisionBox1008}) {
    w->setEnabled(enabled);
  }
  setAcceptDrops(enabled);
}

int CTolvaneDlg::RowCount() {
  return OnWindowThread([this] { return ui_->list1000->topLevelItemCount(); });
}

int CTolvaneDlg::NextSelectedRow(int after) {
  return OnWindowThread([this, after] {
    QTreeWidget* list = ui_->list1000;
    for (int row = std::max(after + 1, 0); row < list->topLevelItemCount(); ++row) {
      if (list->topLevelItem(row)->isSelected()) return row;
    }
    return -1;
  });
}

void CTolvaneDlg::DeleteRow(int row) {
  OnWindowThread([this, row] { delete ui_->list1000->takeTopLevelItem(row); });
}

int CTolvaneDlg::RunBatch() {
  OnWindowThread([this] {
    progress_->setEnabled(true);
    progress_->showNormal();
    SetRunControlsEnabled(false);
  });

  static constexpr const char* kWorkSuffixes[4] = {
      tolvane::kLeftChannelSuffix, tolvane::kRightChannelSuffix, tolvane::kLeftOneBitSuffix,
      tolvane::kRightOneBitSuffix};
  auto convert = [this](int row) {
    const std::string path = CellText(row, tolvane::kColumnPath);
    if (tolvane::ConversionJob().Run(*this, path, row)) return true;
    for (const char* suffix : kWorkSuffixes) tolvane::DeleteWorkFile(*this, path, suffix);
    return false;
  };

  bool anyWork = true;
  int converted = 0;
  if (runScope_ == "All") {
    const int count = RowCount();
    anyWork = count > 0;
    int i = 0;
    for (int k = 0; k < count && !closing_; ++k) {
      if (convert(i)) {
        DeleteRow(i);  // the next row moves up into row i
        ++converted;
      } else {
        ++i;
      }
    }
  } else {
    int cur = NextSelectedRow(-1);
    anyWork = cur >= 0;
    while (cur >= 0 && !closing_) {
      int next = NextSelectedRow(cur);
      if (convert(cur)) {
        DeleteRow(cur);
        ++converted;
        if (next >= 0) --next;
      }
      cur = next;
    }
  }

  FinishRun();
  // Nothing to report when the window is closing or there was nothing to do.
  if (anyWork && !closing_) {
    char count[16];
    std::snprintf(count, sizeof count, "%d", converted);
    OnWindowThread([&] {
      ShowMessageBox(QString::fromLatin1(count) + QString::fromUtf8(tolvane::ui::text::kDoneSuffix),
                     QString::fromUtf8(tolvane::ui::text::kDoneCaption), false);
    });
  }
  return 1;
}

void CTolvaneDlg::FinishRun() {
  OnWindowThread([this] {
    progress_->setEnabled(false);
    progress_->hide();
    progress_->SetContinue(true);
    SetRunControlsEnabled(true);
  });
}

bool CTolvaneDlg::StopRunForClose(bool cancelCommand) {
  if (!worker_.joinable()) return true;
  // The worker still uses this window: stop it and close once it has ended
  // (OnWorkerEnded). No waiting here, so no call of the worker can be stuck
  // behind the close.
  closing_ = true;
  progress_->SetContinue(false);
  if (pendingClose_ == PendingClose::None)
    pendingClose_ = cancelCommand ? PendingClose::Cancel : PendingClose::Ok;
  return false;
}
