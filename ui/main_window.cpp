/*
 * Runs the main window: sets up the controls, lays them out by hand, keeps the choices and the
 * output folder on disk, and passes the work on. Paths from the pickers or a drop go to intake_,
 * which fills the list; the run buttons snapshot the settings in StartRun and give them to
 * worker_, which calls back for boxes and controls. Whether a run is going or a close is waiting
 * decides what the window accepts. Enter and Escape close through accept and reject, which let a
 * run end before the dialog does.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTreeWidget>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "engine/common/allocator_setup.h"
#include "engine/common/fftw_setup.h"
#include "engine/sources/source_extensions.h"
#include "resources/texts.h"
#include "ui/file_list.h"
#include "ui/progress_window.h"
#include "ui/translations.h"
#include "ui_main_window.h"

// The icon lives in a static library: reference its resources explicitly.
static void InitResources() { Q_INIT_RESOURCE(tolvane); }

namespace {

// A relative path, looked up in the process's current directory each time the file is opened.
constexpr char kDirectoryFile[] = "./directory.dat";
// The choices and the window's geometry, beside directory.dat.
constexpr char kSettingsFile[] = "./tolvane.ini";
// The part before the slash becomes the section of the INI file. The three boxes are saved as
// entry indexes, so reordering a box's entries changes what an existing file means.
constexpr char kRateKey[] = "conversion/rate";
constexpr char kPrecisionKey[] = "conversion/precision";
constexpr char kFormatKey[] = "conversion/format";
constexpr char kGaplessKey[] = "conversion/gapless";
constexpr char kGeometryKey[] = "window/geometry";

// QSettings can be neither copied nor moved: the object has to be built in the return statement
// itself, straight into the caller's variable. Changed values reach the file at the latest when
// that variable is destroyed.
QSettings SettingsFile() {
  return QSettings(QString::fromUtf8(kSettingsFile), QSettings::IniFormat);
}
// A saved folder line is kept whole up to this many bytes.
constexpr std::size_t kDirectoryLineMax = 4095;

// Shrinks a label's font horizontally until its text fits the label's fixed
// width, so a long heading stays readable instead of being cut off.
void FitLabelText(QLabel* label, int width) {
  // Measures at normal width first, so an earlier stretch does not distort the result. A text 120
  // pixels wide in a space of 80 gets 100 * 80 / 120 = 66 percent; the floor of 50 keeps it
  // readable, at the price that a still longer text is cut off.
  QFont font = label->font();
  font.setStretch(QFont::Unstretched);
  const int advance = QFontMetrics(font).horizontalAdvance(label->text());
  if (advance > width && advance > 0) {
    font.setStretch(std::max(50, 100 * width / advance));
  }
  label->setFont(font);
}

}  // namespace

CTolvaneDlg::CTolvaneDlg(QWidget* parent, tolvane::Language language)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      language_(language),
      ui_(std::make_unique<Ui::MainWindow>()) {
  // Has to come before the icon is loaded: until the resources are registered, the ":/tolvane"
  // path finds nothing.
  InitResources();
  icon_ = QIcon(QStringLiteral(":/tolvane/tolvane.png"));
  // Creates the widgets that the two calls below, and nearly every other method, reach through
  // ui_.
  ui_->setupUi(this);
  ConnectControls();
  OnInitDialog();
}

CTolvaneDlg::~CTolvaneDlg() {
  // The worker uses this window until it ends; never leave it running.
  // Closing normally waits for the worker; this is the last resort.
  disconnect(worker_.get(), nullptr, this, nullptr);
  // Destroying the worker stops its run and joins its thread. That has to happen here, while the
  // list, the progress window and the other members it calls back into still exist.
  worker_.reset();
}

QTreeWidget* CTolvaneDlg::FileList() const { return ui_->fileList; }

tolvane::DsdRate CTolvaneDlg::SelectedRate() const {
  // The entries of the box must stand in the order DsdRateFromIndex counts them; an index it does
  // not know gives kDsd16.
  return tolvane::DsdRateFromIndex(ui_->rateBox->currentIndex()).value_or(tolvane::DsdRate::kDsd16);
}

tolvane::Precision CTolvaneDlg::SelectedPrecision() const {
  // Only entry 1 means low; any other index, also -1 for no entry, counts as high. SelectedFormat
  // works the same way with DSF and DSDIFF.
  return ui_->precisionBox->currentIndex() == 1 ? tolvane::Precision::kLow
                                                : tolvane::Precision::kHigh;
}

bool CTolvaneDlg::GaplessAlbums() const { return ui_->gaplessBox->isChecked(); }

tolvane::OutputFormat CTolvaneDlg::SelectedFormat() const {
  return ui_->formatBox->currentIndex() == 1 ? tolvane::OutputFormat::kDsf
                                             : tolvane::OutputFormat::kDsdiff;
}

void CTolvaneDlg::ConnectControls() {
  connect(ui_->runAllButton, &QPushButton::clicked, this, &CTolvaneDlg::OnRunAll);
  connect(ui_->deleteAllButton, &QPushButton::clicked, this, &CTolvaneDlg::OnDeleteAll);
  connect(ui_->runButton, &QPushButton::clicked, this, &CTolvaneDlg::OnRunSelected);
  connect(ui_->deleteButton, &QPushButton::clicked, this, &CTolvaneDlg::OnDeleteSelected);
  connect(ui_->browseButton, &QPushButton::clicked, this, &CTolvaneDlg::OnBrowse);
  // Enter is dispatched by keyPressEvent; no button is a default button.
  for (QPushButton* b : findChildren<QPushButton*>()) {
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then click
    // one of them. The loop reaches only the buttons that exist by now, those made by setupUi.
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

// The order matters: the actions exist before ReadDirectoryFile shows or hides one of them, the
// smallest size is known before ReadSettings restores the geometry, and the progress window is
// there before the worker is given its pointer.
void CTolvaneDlg::OnInitDialog() {
  setWindowTitle(tolvane::ui::WindowText(tolvane::ui::text::kMainCaption));
  setWindowIcon(icon_);
  std::setlocale(LC_ALL, "");
  // These are the defaults; ReadSettings replaces them further down where the file holds a usable
  // value.
  ui_->rateBox->setCurrentIndex(0);
  ui_->precisionBox->setCurrentIndex(0);
  ui_->formatBox->setCurrentIndex(0);
  ui_->gaplessBox->setChecked(false);
  ui_->gaplessBox->setToolTip(tolvane::ui::WindowText(tolvane::ui::text::kGaplessTip));
  setAcceptDrops(true);
  InitListColumns();
  InitActions();
  ReadDirectoryFile();
  tolvane::InitAllocator();
  tolvane::InitFftw();
  // Owned by this dialog as its child. The worker gets a plain pointer, which stays good because
  // the destructor ends the worker before the children are deleted.
  progress_ = new ProgressDlg(this);
  progress_->hide();
  FitLabelText(ui_->rateLabel, ui_->rateLabel->width());
  // These two show only the gap before their box (ApplyLayout): room for
  // the Japanese words, narrowed for longer ones.
  FitLabelText(ui_->precisionLabel, 480 - 450 - 2);
  // This leaves 38 pixels for the output label and 28 for the precision label above.
  FitLabelText(ui_->outputLabel, 350 - 310 - 2);
  InitSizes();
  ReadSettings();

  // One function serves both the intake and the worker, so their messages share ShowMessageBox and
  // its hook.
  auto messageBox = [this](const QString& text, const QString& caption, bool yesNo) {
    return ShowMessageBox(text, caption, yesNo);
  };
  intake_ = std::make_unique<tolvane::ui::FileIntake>(ui_->fileList, messageBox, language_);
  tolvane::ui::BatchWorker::Window window;
  window.owner = this;
  window.list = ui_->fileList;
  window.progress = progress_;
  window.setControlsEnabled = [this](bool enabled) { SetRunControlsEnabled(enabled); };
  window.messageBox = messageBox;
  window.overwriteQuestion = [this](const QString& text, const QString& caption) {
    return AskOverwrite(text, caption);
  };
  window.doneBox = [this](const QString& text, const QString& caption, const QString& folder) {
    ShowDoneBox(text, caption, folder);
  };
  worker_ = std::make_unique<tolvane::ui::BatchWorker>(std::move(window));
  // Passed on as the window's own signal, so a listener need not know the worker.
  connect(worker_.get(), &tolvane::ui::BatchWorker::runEnded, this, &CTolvaneDlg::runEnded);
}

void CTolvaneDlg::InitListColumns() {
  QTreeWidget* list = ui_->fileList;
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->setSortingEnabled(false);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  list->header()->setSectionsClickable(false);
  list->header()->setSectionsMovable(false);
  list->header()->setStretchLastSection(false);
  // The path's 100 is only a starting width, since that column is stretched below, but the check
  // of the headings still measures against it.
  static constexpr int kWidths[tolvane::ui::kListColumns] = {150, 100, 70, 100, 75};
  const auto& kRight = tolvane::ui::kRightAlignedColumns;
  list->setColumnCount(tolvane::ui::kListColumns);
  QTreeWidgetItem* header = new QTreeWidgetItem;
  for (int c = 0; c < tolvane::ui::kListColumns; ++c) {
    header->setText(c, tolvane::ui::WindowText(*tolvane::ui::text::kColumnHeadings[c]));
    header->setTextAlignment(c, (kRight[c] ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
  list->setHeaderItem(header);
  for (int c = 0; c < tolvane::ui::kListColumns; ++c) list->header()->resizeSection(c, kWidths[c]);
  // The path takes what the other columns leave of the width, and a long
  // one loses its middle, not its file name (the tooltip has it whole).
  list->header()->setSectionResizeMode(tolvane::kColumnPath, QHeaderView::Stretch);
  list->setTextElideMode(Qt::ElideMiddle);
  // Some headings are wider than their column in a CJK font: narrow the
  // header's font just enough that every heading shows whole.
  QFont font = list->header()->font();
  font.setStretch(QFont::Unstretched);
  const QFontMetrics metrics(font);
  // Room the style keeps on both sides of a heading, and 4 pixels to spare.
  const int margin = 2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list->header()) + 4;
  // One stretch for the whole header, set by the tightest column. With a margin of 12, a heading
  // 80 wide in the column of 70 gives 100 * (70 - 12) / 80 = 72 percent.
  int stretch = 100;
  for (int c = 0; c < tolvane::ui::kListColumns; ++c) {
    const int advance = metrics.horizontalAdvance(header->text(c));
    if (advance > 0 && advance + margin > kWidths[c])
      stretch = std::min(stretch, 100 * (kWidths[c] - margin) / advance);
  }
  if (stretch < 100) font.setStretch(std::max(50, stretch));
  list->header()->setFont(font);
}

void CTolvaneDlg::InitActions() {
  using namespace tolvane::ui;
  // The output field empties back to the default place with a button of
  // its own (the field itself stays read-only).
  outputDefaultAction_ = ui_->outputEdit->addAction(
      style()->standardIcon(QStyle::SP_LineEditClearButton), QLineEdit::TrailingPosition);
  outputDefaultAction_->setObjectName(QStringLiteral("outputDefaultAction"));
  outputDefaultAction_->setToolTip(WindowText(text::kOutputDefaultAction));
  // Hidden until SetOutputFolderText sets a folder that can be cleared.
  outputDefaultAction_->setVisible(false);
  connect(outputDefaultAction_, &QAction::triggered, this, &CTolvaneDlg::ClearOutputFolder);

  addFilesAction_ = new QAction(WindowText(text::kAddFilesAction), this);
  addFilesAction_->setShortcut(QKeySequence::Open);
  addFolderAction_ = new QAction(WindowText(text::kAddFolderAction), this);
  addFolderAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  removeAction_ = new QAction(WindowText(text::kRemoveAction), this);
  removeAction_->setShortcut(QKeySequence::Delete);
  connect(addFilesAction_, &QAction::triggered, this, &CTolvaneDlg::OnAddFiles);
  connect(addFolderAction_, &QAction::triggered, this, &CTolvaneDlg::OnAddFolder);
  // The same slot as the delete button's. It does not ask whether a run is going;
  // SetRunControlsEnabled disables both the action and the button instead.
  connect(removeAction_, &QAction::triggered, this, &CTolvaneDlg::OnDeleteSelected);
  // The list's context menu offers them; their keys work anywhere in the
  // window.
  ui_->fileList->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  for (QAction* a : {addFilesAction_, addFolderAction_, separator, removeAction_}) {
    a->setShortcutContext(Qt::WindowShortcut);
    ui_->fileList->addAction(a);
  }
}

// The boxes take the width their longest entry needs (at least the 80
// pixels of the other controls), so "DSD2048" shows whole; the window's
// smallest size keeps every control inside it.
void CTolvaneDlg::InitSizes() {
  // sizeHint covers the longest entry only under this policy, so it is set before the hint is
  // read.
  auto boxWidth = [](QComboBox* box) {
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return std::max(80, box->sizeHint().width());
  };
  // The rate box grows into the gap before 全て実行 (w - 340); only a box
  // wider than that moves left, its label with it.
  rateWidth_ = boxWidth(ui_->rateBox);
  // Offset of the box's left edge from the window's right edge. A box up to 105 wide stays at 450;
  // one of 120 gives 465 and so ends at w - 345, 5 pixels before the button at w - 340.
  rateLeft_ = std::max(450, 345 + rateWidth_);
  formatWidth_ = boxWidth(ui_->formatBox);
  ui_->formatLabel->adjustSize();
  formatLabelWidth_ = ui_->formatLabel->sizeHint().width();
  // Left edges, as offsets from the right: the gapless box 5 before the
  // rate label, which is 85 before its box; the format label in front of
  // the format box, which ends 5 before 精度.
  gaplessWidth_ = ui_->gaplessBox->sizeHint().width();
  // The wider of the two control rows decides. With rateLeft_ 450, a gapless box of 100, a format
  // box of 80 and its label of 60, the rows need 640 and 630, so the smallest width is 645. The
  // gapless box then ends at 105 and the rate label starts at 110.
  const int left = std::max(rateLeft_ + 85 + 5 + gaplessWidth_,
                            485 + formatWidth_ + 5 + formatLabelWidth_);
  // The list keeps its header and a few rows above the 55 of controls.
  const int listHeight = ui_->fileList->header()->sizeHint().height() +
                         3 * ui_->fileList->fontMetrics().height() + 12;
  setMinimumSize(left + 5, listHeight + 55);
  if (width() < minimumWidth() || height() < minimumHeight())
    resize(std::max(width(), minimumWidth()), std::max(height(), minimumHeight()));
}

// Places everything by hand: the list on top, and two rows of controls in the lowest 55 pixels, at
// h - 50 and h - 25. Labels sit 4 pixels lower than their boxes to line up with the text. All
// controls but the gapless box hang on the right edge, so the offsets here and the sums in
// InitSizes have to change together.
void CTolvaneDlg::ApplyLayout() {
  const int w = width();
  const int h = height();
  ui_->fileList->setGeometry(0, 0, w, h - 55);
  ui_->deleteButton->setGeometry(w - 85, h - 50, 80, 20);
  ui_->runButton->setGeometry(w - 170, h - 50, 80, 20);
  ui_->deleteAllButton->setGeometry(w - 255, h - 50, 80, 20);
  ui_->runAllButton->setGeometry(w - 340, h - 50, 80, 20);
  ui_->rateBox->setGeometry(w - rateLeft_, h - 50, rateWidth_, 20);
  ui_->rateLabel->setGeometry(w - rateLeft_ - 85, h - 46, 80, 20);
  ui_->gaplessBox->setGeometry(5, h - 50, gaplessWidth_, 20);
  ui_->precisionBox->setGeometry(w - 450, h - 25, 80, 20);
  // The label is 80 wide but its box begins 30 pixels further right, so only that gap is free for
  // the text; the output label below is in the same position with 40.
  ui_->precisionLabel->setGeometry(w - 480, h - 21, 80, 20);
  // Ends at w - 485, 5 pixels before the precision label, and grows to the left, taking its own
  // label along.
  ui_->formatBox->setGeometry(w - 485 - formatWidth_, h - 25, formatWidth_, 20);
  ui_->formatLabel->setGeometry(w - 490 - formatWidth_ - formatLabelWidth_, h - 21,
                                formatLabelWidth_, 20);
  ui_->outputLabel->setGeometry(w - 350, h - 21, 80, 20);
  ui_->outputEdit->setGeometry(w - 310, h - 25, 240, 20);
  ui_->browseButton->setGeometry(w - 65, h - 25, 60, 20);
}

void CTolvaneDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ApplyLayout();
}

void CTolvaneDlg::showEvent(QShowEvent* event) {
  // The controls are in place before the window first appears, whether or not a resize has come by
  // then.
  ApplyLayout();
  QDialog::showEvent(event);
}

void CTolvaneDlg::keyPressEvent(QKeyEvent* event) {
  // The Enter key of the number pad carries KeypadModifier, so that one is let through. With
  // Shift, Ctrl or Alt held the key is left to QDialog.
  if (event->modifiers() & ~Qt::KeypadModifier) {
    QDialog::keyPressEvent(event);
    return;
  }
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A focused button takes Enter itself; anywhere else Enter is OK.
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        if (button->isEnabled()) button->click();
      } else {
        accept();
      }
      event->accept();
      return;
    // Escape takes the same way out as the window's close button, which QDialog also turns into
    // reject.
    case Qt::Key_Escape:
      reject();
      event->accept();
      return;
    case Qt::Key_F1:
      event->accept();  // no help
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

// A missing file or an empty first line leaves the folder empty, which stands for the default
// place.
void CTolvaneDlg::ReadDirectoryFile() {
  outputFolder_.clear();
  if (std::FILE* f = std::fopen(kDirectoryFile, "rb")) {
    std::string line;
    int c;
    // One byte more than kept, for a CR before the LF.
    while (line.size() <= kDirectoryLineMax && (c = std::fgetc(f)) != EOF && c != '\n') {
      line.push_back(char(c));
    }
    std::fclose(f);
    // The CR goes before the length is checked: a line of 4095 bytes and a CR is read as 4096 and
    // kept whole, while 4096 bytes of path lose the last one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kDirectoryLineMax) line.resize(kDirectoryLineMax);
    outputFolder_ = line;
  }
  SetOutputFolderText(outputFolder_);
}

// Stores the folder's bytes as they are, without converting them, and ends the line with the CR LF
// that ReadDirectoryFile strips. If the file cannot be opened, the folder is silently not saved.
void CTolvaneDlg::WriteDirectoryFile() const {
  std::FILE* f = std::fopen(kDirectoryFile, "wb");
  if (!f) return;
  std::fwrite(outputFolder_.data(), 1, outputFolder_.size(), f);
  std::fputs("\r\n", f);
  std::fclose(f);
}

// The one place that changes the folder together with what shows it, so the member, the field and
// the clear button stay in step. The member keeps the exact bytes; the field holds only their
// decoded form.
void CTolvaneDlg::SetOutputFolderText(const std::string& folder) {
  outputFolder_ = folder;
  ui_->outputEdit->setText(QFile::decodeName(QByteArray::fromStdString(folder)));
  // Shows the start of a long path instead of its end.
  ui_->outputEdit->setCursorPosition(0);
  ui_->outputEdit->setPlaceholderText(
      tolvane::ui::WindowText(tolvane::ui::text::kOutputDefaultHint));
  if (outputDefaultAction_) outputDefaultAction_->setVisible(!folder.empty());
}

void CTolvaneDlg::ClearOutputFolder() {
  if (IsRunning()) return;
  SetOutputFolderText({});
}

// Restores first and connects the change signals last, so that setting the boxes from the file
// does not write the file again.
void CTolvaneDlg::ReadSettings() {
  QSettings settings = SettingsFile();
  // A value out of range (an edited file, another version) keeps the default.
  auto restore = [&](QComboBox* box, const char* key) {
    bool ok = false;
    const int index = settings.value(QString::fromLatin1(key)).toInt(&ok);
    // A missing key or a text that is no number clears ok. The index is checked against the
    // entries the box has now: 3 is refused for a box of three.
    if (ok && index >= 0 && index < box->count()) box->setCurrentIndex(index);
  };
  restore(ui_->rateBox, kRateKey);
  restore(ui_->precisionBox, kPrecisionKey);
  restore(ui_->formatBox, kFormatKey);
  ui_->gaplessBox->setChecked(settings.value(QString::fromLatin1(kGaplessKey), false).toBool());
  const QByteArray geometry = settings.value(QString::fromLatin1(kGeometryKey)).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  // The saved geometry may come from a time when the boxes or the font needed less room.
  if (width() < minimumWidth() || height() < minimumHeight())
    resize(std::max(width(), minimumWidth()), std::max(height(), minimumHeight()));
  settingsRead_ = true;
  // Each choice is kept as soon as it is made.
  for (QComboBox* box : {ui_->rateBox, ui_->precisionBox, ui_->formatBox})
    connect(box, &QComboBox::currentIndexChanged, this, [this] { WriteChoices(); });
  connect(ui_->gaplessBox, &QCheckBox::toggled, this, [this] { WriteChoices(); });
}

void CTolvaneDlg::WriteChoices() const {
  // Keeps half-restored choices from overwriting the file.
  if (!settingsRead_) return;
  QSettings settings = SettingsFile();
  settings.setValue(QString::fromLatin1(kRateKey), ui_->rateBox->currentIndex());
  settings.setValue(QString::fromLatin1(kPrecisionKey), ui_->precisionBox->currentIndex());
  settings.setValue(QString::fromLatin1(kFormatKey), ui_->formatBox->currentIndex());
  settings.setValue(QString::fromLatin1(kGaplessKey), ui_->gaplessBox->isChecked());
}

// Called only when the dialog closes, unlike the choices, which are saved at each change.
void CTolvaneDlg::WriteGeometry() const {
  QSettings settings = SettingsFile();
  settings.setValue(QString::fromLatin1(kGeometryKey), saveGeometry());
}

void CTolvaneDlg::OnDeleteAll() { ui_->fileList->clear(); }

// With rows 2 and 3 selected, row 2 is deleted and p becomes 1; the search goes on at row 2, which
// now holds the former row 3. Going on from the deleted index itself would skip that row.
void CTolvaneDlg::OnDeleteSelected() {
  int p = -1;
  for (;;) {
    const int row = tolvane::ui::NextSelectedRow(ui_->fileList, p);
    if (row < 0) break;
    tolvane::ui::DeleteRow(ui_->fileList, row);
    p = row - 1;  // the row that moved up into its place is looked at next
  }
}

void CTolvaneDlg::OnBrowse() {
  QString folder;
  // A hook that is set answers in place of the dialog; the other pickers and boxes have hooks of
  // the same kind.
  if (folderPickerHook_) {
    folder = folderPickerHook_();
  } else {
    folder = QFileDialog::getExistingDirectory(
        this, tolvane::ui::WindowText(tolvane::ui::text::kFolderPickerTitle), QDir::homePath(),
        QFileDialog::ShowDirsOnly);
  }
  // A cancelled dialog gives an empty name and leaves the folder as it was.
  if (folder.isEmpty()) return;
  SetOutputFolderText(QFile::encodeName(folder).toStdString());
}

void CTolvaneDlg::TakePaths(const std::vector<std::string>& paths) {
  // Asked again here because the picker ran its own event loop since the caller's check.
  if (TakesDrops()) intake_->Take(paths);
}

void CTolvaneDlg::OnAddFiles() {
  if (!TakesDrops()) return;
  QStringList chosen;
  if (addPickerHook_) {
    chosen = addPickerHook_(false);
  } else {
    using namespace tolvane::ui;
    // Both spellings of each extension, for dialogs that match names by
    // letter case.
    QStringList patterns;
    for (const tolvane::SourceExtension& ext : tolvane::kSourceExtensions) {
      patterns << QStringLiteral("*.") + QString::fromLatin1(ext.name);
      patterns << QStringLiteral("*.") + QString::fromLatin1(ext.name).toUpper();
    }
    // CUE sheets, whose tracks become rows.
    patterns << QStringLiteral("*.cue") << QStringLiteral("*.CUE");
    // Qt separates the filters of a file dialog with two semicolons; the first one is preselected.
    const QString filter = WindowText(text::kSourceFilter, {patterns.join(QLatin1Char(' ')).toStdString()}) +
                           QStringLiteral(";;") + WindowText(text::kAllFilesFilter);
    chosen = QFileDialog::getOpenFileNames(
        this, WindowText(text::kAddFilesTitle),
        lastAddFolder_.isEmpty() ? QDir::homePath() : lastAddFolder_, filter);
  }
  if (chosen.isEmpty()) return;
  // Shared with OnAddFolder, so either picker opens where the last choice was made.
  lastAddFolder_ = QFileInfo(chosen.front()).absolutePath();
  std::vector<std::string> paths;
  for (const QString& p : chosen) paths.push_back(QFile::encodeName(p).toStdString());
  TakePaths(paths);
}

void CTolvaneDlg::OnAddFolder() {
  if (!TakesDrops()) return;
  QString folder;
  if (addPickerHook_) {
    const QStringList chosen = addPickerHook_(true);
    if (!chosen.isEmpty()) folder = chosen.front();
  } else {
    folder = QFileDialog::getExistingDirectory(
        this, tolvane::ui::WindowText(tolvane::ui::text::kAddFolderTitle),
        lastAddFolder_.isEmpty() ? QDir::homePath() : lastAddFolder_, QFileDialog::ShowDirsOnly);
  }
  if (folder.isEmpty()) return;
  lastAddFolder_ = folder;
  TakePaths({QFile::encodeName(folder).toStdString()});
}

void CTolvaneDlg::accept() {
  // During a run StopThen returns false and keeps the lambda; once the worker has ended, accept
  // runs a second time, finds no run and closes. As the first close command wins, a later Escape
  // does not turn this into a reject.
  if (!worker_->StopThen([this] { accept(); })) return;
  WriteGeometry();
  QDialog::accept();
}

// Waits for a run as accept does, but also saves the output folder, which accept leaves unwritten.
void CTolvaneDlg::reject() {
  if (!worker_->StopThen([this] { reject(); })) return;
  WriteDirectoryFile();
  WriteGeometry();
  QDialog::reject();
}

bool CTolvaneDlg::ShowMessageBox(const QString& text, const QString& caption, bool yesNo) {
  if (messageBoxHook_) return messageBoxHook_(text, caption, yesNo);
  QMessageBox box(QMessageBox::NoIcon, caption, text,
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
  // True for Yes and for a plain OK; only No gives false, and Escape counts as No in a yes/no box.
  return box.exec() != QMessageBox::No;
}

tolvane::ui::OverwriteAnswer CTolvaneDlg::AskOverwrite(const QString& text,
                                                       const QString& caption) {
  using tolvane::ui::OverwriteAnswer;
  if (overwriteHook_) return overwriteHook_(text, caption);
  // Without a hook of its own the question falls back to the plain yes/no one, which cannot give
  // the two answers for all files.
  if (messageBoxHook_)
    return messageBoxHook_(text, caption, true) ? OverwriteAnswer::kYes : OverwriteAnswer::kNo;
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, this);
  using namespace tolvane::ui::text;
  QPushButton* yesToAll =
      box.addButton(tolvane::ui::WindowText(kYesToAll), QMessageBox::YesRole);
  QPushButton* noToAll = box.addButton(tolvane::ui::WindowText(kNoToAll), QMessageBox::NoRole);
  // Escape or closing the box then answers No for this one file, so nothing is overwritten and
  // later files are still asked about.
  box.setEscapeButton(QMessageBox::No);
  box.exec();
  if (box.clickedButton() == yesToAll) return OverwriteAnswer::kYesToAll;
  if (box.clickedButton() == noToAll) return OverwriteAnswer::kNoToAll;
  return box.clickedButton() == box.button(QMessageBox::Yes) ? OverwriteAnswer::kYes
                                                             : OverwriteAnswer::kNo;
}

void CTolvaneDlg::ShowDoneBox(const QString& text, const QString& caption,
                              const QString& folder) {
  if (doneBoxHook_) {
    doneBoxHook_(text, caption, folder);
    return;
  }
  if (messageBoxHook_) {
    messageBoxHook_(text, caption, false);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
  // Stays null without a folder, which the check after exec relies on.
  QPushButton* open = nullptr;
  if (!folder.isEmpty()) {
    using namespace tolvane::ui::text;
    box.setInformativeText(
        tolvane::ui::WindowText(kDoneFolderLine, {QFile::encodeName(folder).toStdString()}));
    open = box.addButton(tolvane::ui::WindowText(kOpenFolderButton), QMessageBox::ActionRole);
    open->setObjectName(QStringLiteral("openFolderButton"));
  }
  // Enter closes the box; opening the folder takes a deliberate click.
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
  if (open && box.clickedButton() == open) {
    if (openFolderHook_)
      openFolderHook_(folder);
    else
      QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  }
}

// Batch run ---------------------------------------------------------------

void CTolvaneDlg::OnRunAll() {
  if (IsRunning() || worker_->IsClosing()) return;  // one run at a time
  if (ui_->fileList->topLevelItemCount() > 0) StartRun(tolvane::ui::RunScope::kAllRows);
}

void CTolvaneDlg::OnRunSelected() {
  if (IsRunning() || worker_->IsClosing()) return;
  // With nothing selected no run is started, so the worker is not handed an empty selection.
  if (tolvane::ui::NextSelectedRow(ui_->fileList, -1) < 0) return;
  StartRun(tolvane::ui::RunScope::kSelectedRows);
}

void CTolvaneDlg::StartRun(tolvane::ui::RunScope scope) {
  // The run works with the settings as they are now, whatever the window
  // does meanwhile.
  tolvane::ui::RunSettings settings;
  settings.rate = SelectedRate();
  settings.precision = SelectedPrecision();
  settings.format = SelectedFormat();
  settings.gapless = GaplessAlbums();
  settings.outputFolder = outputFolder_;
  // outputFolder keeps the choice as made, empty for the default, while outputRoot always starts
  // from it and falls back to the current directory.
  settings.outputRoot = outputFolder_;
  if (settings.outputRoot.empty()) {
    std::error_code ec;
    // The form with an error code does not throw; if the directory cannot be read, the root stays
    // empty.
    settings.outputRoot = std::filesystem::current_path(ec).string();
  }
  settings.coefficientFolder = coefficientFolder_;
  settings.language = language_;
  worker_->Start(scope, std::move(settings));
}

// Called by the worker through setControlsEnabled. Enter, Escape and the list itself keep working
// during a run, so closing stays possible.
void CTolvaneDlg::SetRunControlsEnabled(bool enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{
           ui_->runAllButton, ui_->deleteAllButton, ui_->runButton, ui_->deleteButton,
           ui_->browseButton, ui_->rateBox, ui_->precisionBox, ui_->formatBox,
           ui_->gaplessBox}) {
    w->setEnabled(enabled);
  }
  for (QAction* a : {addFilesAction_, addFolderAction_, removeAction_, outputDefaultAction_})
    a->setEnabled(enabled);
  // Also the switch that TakesDrops reads back through acceptDrops.
  setAcceptDrops(enabled);
}

// File intake ---------------------------------------------------------------

bool CTolvaneDlg::TakesDrops() const {
  // IsClosing is asked too, so no rows are added while a close is pending.
  return acceptDrops() && !IsRunning() && !worker_->IsClosing();
}

void CTolvaneDlg::dragEnterEvent(QDragEnterEvent* event) {
  if (TakesDrops() && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CTolvaneDlg::dragMoveEvent(QDragMoveEvent* event) {
  if (TakesDrops() && event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CTolvaneDlg::dropEvent(QDropEvent* event) {
  if (!TakesDrops()) {
    event->ignore();
    return;
  }
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    // Links to anything but local files are passed over without a message.
    if (!url.isLocalFile()) continue;
    std::string path = QFile::encodeName(url.toLocalFile()).toStdString();
    if (!path.empty()) paths.push_back(std::move(path));
  }
  event->acceptProposedAction();
  // Take the files once the drag has ended, so that the message boxes of the
  // intake do not keep the drag source waiting.
  QMetaObject::invokeMethod(
      this,
      [this, paths = std::move(paths)] {
        // Asked again because a run or a close may have begun between the drop and this queued
        // call. With the window as context object, the call is dropped if the window is destroyed
        // first.
        if (!IsRunning() && !worker_->IsClosing()) intake_->Take(paths);
      },
      Qt::QueuedConnection);
}
