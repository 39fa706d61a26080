// The main window: the file list, the rate, precision and format boxes,
// the output folder and the buttons. A thin adapter between the widgets and the
// engine: file intake (FileIntake) fills the list, a batch worker
// (BatchWorker) converts its rows with a settings snapshot taken when the
// run starts, and the window itself keeps only its layout, its slots and
// directory.dat.
#pragma once

#include <QDialog>
#include <QIcon>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/catalogue.h"
#include "engine/common/settings.h"
#include "ui/batch_worker.h"
#include "ui/file_intake.h"

class ProgressDlg;
class QAction;
class QTreeWidget;
namespace Ui {
class MainWindow;
}

class CTolvaneDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows one modal message box; yesNo selects Yes/No buttons instead of
  // OK. Returns true for Yes (and for OK). Always called on the window
  // thread. Tests replace it to answer the boxes themselves.
  using MessageBoxHook = tolvane::ui::MessageBoxFn;
  // The folder picker: the chosen folder, or an empty text when cancelled.
  using FolderPickerHook = std::function<QString()>;
  // The dialog that adds sources: files (folder false) or one folder; the
  // chosen paths, or none when cancelled.
  using AddPickerHook = std::function<QStringList(bool folder)>;
  // The overwrite question with its four answers, and the end message with
  // the output folder; without their own hooks both go to the message-box
  // hook when one is set (the question as Yes/No, the end message as its
  // text alone).
  using OverwriteHook = tolvane::ui::OverwriteQuestionFn;
  using DoneBoxHook = tolvane::ui::DoneBoxFn;
  // Opens a folder in the desktop's file manager.
  using OpenFolderHook = std::function<void(const QString& folder)>;

  // language: the language of the engine's texts (messages, progress); the
  // window's own follow the installed translation (InstallTranslations).
  explicit CTolvaneDlg(QWidget* parent = nullptr,
                       tolvane::Language language = tolvane::Language::kJapanese);
  ~CTolvaneDlg() override;

  QTreeWidget* FileList() const;
  ProgressDlg* Progress() const { return progress_; }
  // The chosen output folder (window thread).
  const std::string& OutputFolder() const { return outputFolder_; }
  tolvane::DsdRate SelectedRate() const;
  tolvane::Precision SelectedPrecision() const;
  tolvane::OutputFormat SelectedFormat() const;
  // Whether a run converts the albums of the list as one stream each.
  bool GaplessAlbums() const;
  void SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook_ = std::move(hook); }
  void SetFolderPickerHook(FolderPickerHook hook) { folderPickerHook_ = std::move(hook); }
  void SetAddPickerHook(AddPickerHook hook) { addPickerHook_ = std::move(hook); }
  void SetOverwriteHook(OverwriteHook hook) { overwriteHook_ = std::move(hook); }
  void SetDoneBoxHook(DoneBoxHook hook) { doneBoxHook_ = std::move(hook); }
  void SetOpenFolderHook(OpenFolderHook hook) { openFolderHook_ = std::move(hook); }
  // The folder the coefficient files are read from ("." unless the program
  // chose another at start).
  void SetCoefficientFolder(const std::string& folder) { coefficientFolder_ = folder; }
  // Back to the default output place (the field empties).
  void ClearOutputFolder();
  // Takes paths as a drop does (the same checks and messages), when drops
  // are taken; the program's command-line paths come in here.
  void TakePaths(const std::vector<std::string>& paths);
  // True from the start of a run until its worker has ended.
  bool IsRunning() const { return worker_->IsRunning(); }

 public slots:
  void OnRunAll();
  void OnRunSelected();
  void OnDeleteAll();
  void OnDeleteSelected();
  void OnBrowse();
  // The file dialog (Ctrl+O, the list's context menu) and the folder
  // dialog (Ctrl+Shift+O): what is chosen is taken as a drop.
  void OnAddFiles();
  void OnAddFolder();
  // The OK command (Enter): closes without saving directory.dat.
  void accept() override;
  // The cancel command (Esc, the close box): saves directory.dat, closes.
  void reject() override;

 signals:
  // A batch run has ended and its worker has been joined.
  void runEnded();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ConnectControls();
  void OnInitDialog();
  void InitListColumns();
  void InitActions();
  void InitSizes();
  void ApplyLayout();
  void ReadDirectoryFile();
  void WriteDirectoryFile() const;
  void SetOutputFolderText(const std::string& folder);
  void SetRunControlsEnabled(bool enabled);
  void StartRun(tolvane::ui::RunScope scope);
  bool ShowMessageBox(const QString& text, const QString& caption, bool yesNo);
  tolvane::ui::OverwriteAnswer AskOverwrite(const QString& text, const QString& caption);
  void ShowDoneBox(const QString& text, const QString& caption, const QString& folder);
  // The rate, precision, format, the gapless box and the geometry kept
  // between starts, in
  // tolvane.ini beside directory.dat.
  void ReadSettings();
  void WriteChoices() const;
  void WriteGeometry() const;
  // Whether dropped files may be taken now.
  bool TakesDrops() const;

  tolvane::Language language_;
  ProgressDlg* progress_ = nullptr;  // child of this window
  QIcon icon_;                       // loaded at construction
  std::unique_ptr<Ui::MainWindow> ui_;
  std::string outputFolder_;
  MessageBoxHook messageBoxHook_;
  FolderPickerHook folderPickerHook_;
  AddPickerHook addPickerHook_;
  OverwriteHook overwriteHook_;
  DoneBoxHook doneBoxHook_;
  OpenFolderHook openFolderHook_;
  std::string coefficientFolder_ = ".";
  QAction* outputDefaultAction_ = nullptr;
  bool settingsRead_ = false;
  QString lastAddFolder_;
  QAction* addFilesAction_ = nullptr;
  QAction* addFolderAction_ = nullptr;
  QAction* removeAction_ = nullptr;
  // Widths fixed at start-up from the texts and the style.
  int rateWidth_ = 80, rateLeft_ = 450, formatWidth_ = 80, formatLabelWidth_ = 55,
      gaplessWidth_ = 95;
  std::unique_ptr<tolvane::ui::FileIntake> intake_;
  std::unique_ptr<tolvane::ui::BatchWorker> worker_;
};
