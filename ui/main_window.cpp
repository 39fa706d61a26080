#include "ui/main_window.h"

#include <fftw3.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include <clocale>
#include <cstdio>
#include <mutex>

#include "resources/texts.h"
#include "ui/progress_window.h"
#include "ui_main_window.h"

// The icon lives in a static library: reference its resources explicitly.
static void InitResources() { Q_INIT_RESOURCE(tolvane); }

namespace {

constexpr char kDirectoryFile[] = "./directory.dat";
// A saved folder line is kept whole up to this many bytes.
constexpr std::size_t kDirectoryLineMax = 4095;

// Shrinks a label's font horizontally until its text fits the label's fixed
// width, so a long heading stays readable instead of being cut off.
void FitLabelText(QLabel* label) {
  QFont font = label->font();
  font.setStretch(QFont::Unstretched);
  const int advance = QFontMetrics(font).horizontalAdvance(label->text());
  if (advance > label->width() && advance > 0) {
    font.setStretch(std::max(50, 100 * label->width() / advance));
  }
  label->setFont(font);
}

}  // namespace

CTolvaneDlg::CTolvaneDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::MainWindow>()) {
  InitResources();
  icon_ = QIcon(QStringLiteral(":/tolvane/tolvane.png"));
  ui_->setupUi(this);
  DoDataExchange();
  OnInitDialog();
}

CTolvaneDlg::~CTolvaneDlg() {
  // The worker uses this window until it ends; never leave it running.
  // Closing normally waits for the worker; this is the last resort.
  if (worker_.joinable()) {
    closing_ = true;
    progress_->SetContinue(false);
    pendingClose_ = PendingClose::None;
    disconnect(this, &CTolvaneDlg::runEnded, nullptr, nullptr);
    while (worker_.joinable()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

QTreeWidget* CTolvaneDlg::FileList() const { return ui_->list1000; }

void CTolvaneDlg::DoDataExchange() {
  connect(ui_->runAll1004, &QPushButton::clicked, this, &CTolvaneDlg::OnRunAll);
  connect(ui_->deleteAll1005, &QPushButton::clicked, this, &CTolvaneDlg::OnDeleteAll);
  connect(ui_->run1006, &QPushButton::clicked, this, &CTolvaneDlg::OnRunSelected);
  connect(ui_->delete1007, &QPushButton::clicked, this, &CTolvaneDlg::OnDeleteSelected);
  connect(ui_->browse1015, &QPushButton::clicked, this, &CTolvaneDlg::OnBrowse);
  // Enter is dispatched by keyPressEvent; no button is a default button.
  for (QPushButton* b : findChildren<QPushButton*>()) {
    b->setAutoDefault(false);
    b->setDefault(false);
  }
}

void CTolvaneDlg::OnInitDialog() {
  setWindowTitle(QString::fromUtf8(tolvane::ui::text::kMainCaption));
  setWindowIcon(icon_);
  std::setlocale(LC_ALL, "");
  ui_->rateBox1003->setCurrentIndex(0);
  ui_->precisionBox1008->setCurrentIndex(0);
  setAcceptDrops(true);
  InitListColumns();
  ReadDirectoryFile();
  static std::once_flag fftwThreads;
  std::call_once(fftwThreads, [] { fftw_init_threads(); });
  progress_ = new ProgressDlg(this);
  progress_->hide();
  FitLabelText(ui_->rateLabel1011);
}

void CTolvaneDlg::InitListColumns() {
  QTreeWidget* list = ui_->list1000;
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
  static constexpr int kWidths[5] = {150, 100, 70, 100, 75};
  static constexpr bool kRight[5] = {false, true, true, false, true};
  list->setColumnCount(5);
  QTreeWidgetItem* header = new QTreeWidgetItem;
  for (int c = 0; c < 5; ++c) {
    header->setText(c, QString::fromUtf8(tolvane::ui::text::kColumnHeadings[c]));
    header->setTextAlignment(c, (kRight[c] ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  }
  list->setHeaderItem(header);
  for (int c = 0; c < 5; ++c) list->header()->resizeSection(c, kWidths[c]);
  // Some headings are wider than their column in a CJK font: narrow the
  // header's font just enough that every heading shows whole.
  QFont font = list->header()->font();
  font.setStretch(QFont::Unstretched);
  const QFontMetrics metrics(font);
  const int margin = 2 * list->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, list->header()) + 4;
  int stretch = 100;
  for (int c = 0; c < 5; ++c) {
    const int advance = metrics.horizontalAdvance(header->text(c));
    if (advance > 0 && advance + margin > kWidths[c])
      stretch = std::min(stretch, 100 * (kWidths[c] - margin) / advance);
  }
  if (stretch < 100) font.setStretch(std::max(50, stretch));
  list->header()->setFont(font);
}

void CTolvaneDlg::ApplyLayout() {
  const int w = width();
  const int h = height();
  ui_->list1000->setGeometry(0, 0, w, h - 55);
  ui_->delete1007->setGeometry(w - 85, h - 50, 80, 20);
  ui_->run1006->setGeometry(w - 170, h - 50, 80, 20);
  ui_->deleteAll1005->setGeometry(w - 255, h - 50, 80, 20);
  ui_->runAll1004->setGeometry(w - 340, h - 50, 80, 20);
  ui_->rateBox1003->setGeometry(w - 450, h - 50, 80, 20);
  ui_->rateLabel1011->setGeometry(w - 535, h - 46, 80, 20);
  ui_->precisionBox1008->setGeometry(w - 450, h - 25, 80, 20);
  ui_->precisionLabel1012->setGeometry(w - 480, h - 21, 80, 20);
  ui_->outputLabel1013->setGeometry(w - 350, h - 21, 80, 20);
  ui_->outputEdit1014->setGeometry(w - 310, h - 25, 240, 20);
  ui_->browse1015->setGeometry(w - 65, h - 25, 60, 20);
}

void CTolvaneDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ApplyLayout();
}

void CTolvaneDlg::showEvent(QShowEvent* event) {
  ApplyLayout();
  QDialog::showEvent(event);
}

void CTolvaneDlg::keyPressEvent(QKeyEvent* event) {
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kDirectoryLineMax) line.resize(kDirectoryLineMax);
    outputFolder_ = line;
  }
  SetOutputFolderText(outputFolder_);
}

void CTolvaneDlg::WriteDirectoryFile() const {
  std::FILE* f = std::fopen(kDirectoryFile, "wb");
  if (!f) return;
  std::fwrite(outputFolder_.data(), 1, outputFolder_.size(), f);
  std::fputs("\r\n", f);
  std::fclose(f);
}

void CTolvaneDlg::SetOutputFolderText(const std::string& folder) {
  outputFolder_ = folder;
  ui_->outputEdit1014->setText(QFile::decodeName(QByteArray::fromStdString(folder)));
  ui_->outputEdit1014->setCursorPosition(0);
}

void CTolvaneDlg::OnDeleteAll() { ui_->list1000->clear(); }

void CTolvaneDlg::OnDeleteSelected() {
  int p = -1;
  for (;;) {
    const int row = NextSelectedRow(p);
    if (row < 0) break;
    DeleteRow(row);
    p = row - 1;  // the row that moved up into its place is looked at next
  }
}

void CTolvaneDlg::OnBrowse() {
  QString folder;
  if (folderPickerHook_) {
    folder = folderPickerHook_();
  } else {
    folder = QFileDialog::getExistingDirectory(
        this, QString::fromUtf8(tolvane::ui::text::kFolderPickerTitle), QDir::homePath(),
        QFileDialog::ShowDirsOnly);
  }
  if (folder.isEmpty()) return;
  SetOutputFolderText(QFile::encodeName(folder).toStdString());
}

void CTolvaneDlg::accept() {
  if (!StopRunForClose(false)) return;
  QDialog::accept();
}

void CTolvaneDlg::reject() {
  if (!StopRunForClose(true)) return;
  WriteDirectoryFile();
  QDialog::reject();
}

bool CTolvaneDlg::ShowMessageBox(const QString& text, const QString& caption, bool yesNo) {
  if (messageBoxHook_) return messageBoxHook_(text, caption, yesNo);
  QMessageBox box(QMessageBox::NoIcon, caption, text,
                  yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, this);
  return box.exec() != QMessageBox::No;
}

// JobContext ------------------------------------------------------------

int CTolvaneDlg::RateIndex() {
  return OnWindowThread([this] { return ui_->rateBox1003->currentIndex(); });
}

int CTolvaneDlg::Precision() {
  return OnWindowThread([this] { return ui_->precisionBox1008->currentIndex(); });
}

std::string CTolvaneDlg::CellText(int row, int column) {
  return OnWindowThread([this, row, column]() -> std::string {
    QTreeWidgetItem* item = ui_->list1000->topLevelItem(row);
    if (!item || column < 0 || column >= 5) return {};
    return item->data(column, Qt::UserRole).toByteArray().toStdString();
  });
}

void CTolvaneDlg::SetUpperLine(const std::string& text) {
  OnWindowThread([this, &text] {
    progress_->SetUpperLine(QString::fromUtf8(text));
  });
}

void CTolvaneDlg::SetStageText(const std::string& text) {
  OnWindowThread([this, &text] {
    progress_->StageLine()->setText(QString::fromUtf8(text));
  });
}

void CTolvaneDlg::SetProgressRange(int32_t max) {
  OnWindowThread([this, max] { progress_->ProgressBar()->setRange(0, max); });
}

void CTolvaneDlg::SetProgressPosition(int32_t pos) {
  OnWindowThread([this, pos] { progress_->ProgressBar()->setValue(pos); });
}

bool CTolvaneDlg::MayContinue() { return progress_->MayContinue(); }

bool CTolvaneDlg::Ask(const std::string& text, const std::string& caption) {
  // Once the window is closing nobody is there to answer: keep what exists.
  if (closing_) return false;
  return OnWindowThread([&] {
    return ShowMessageBox(QString::fromUtf8(text), QString::fromUtf8(caption), true);
  });
}

void CTolvaneDlg::Tell(const std::string& text, const std::string& caption) {
  if (closing_) return;
  OnWindowThread([&] {
    ShowMessageBox(QString::fromUtf8(text), QString::fromUtf8(caption), false);
  });
}
