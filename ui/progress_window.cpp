#include "ui/progress_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

#include "resources/texts.h"
#include "ui/translations.h"
#include "ui_progress_window.h"

ProgressDlg::ProgressDlg(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::ProgressWindow>()) {
  ui_->setupUi(this);
  setWindowTitle(tolvane::ui::WindowText(tolvane::ui::text::kProgressCaption));
  setFixedSize(size());
  // The two lines are read-only texts on the window's own background.
  for (QWidget* line : std::initializer_list<QWidget*>{ui_->upperLine, ui_->stageLine}) {
    QPalette p = line->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    line->setPalette(p);
  }
  QTextOption centred = ui_->upperLine->document()->defaultTextOption();
  centred.setAlignment(Qt::AlignHCenter);
  ui_->upperLine->document()->setDefaultTextOption(centred);
  connect(ui_->abortButton, &QPushButton::clicked, this, &ProgressDlg::OnAbort);
}

ProgressDlg::~ProgressDlg() = default;

QProgressBar* ProgressDlg::ProgressBar() const { return ui_->progressBar; }
QTextEdit* ProgressDlg::UpperLine() const { return ui_->upperLine; }

void ProgressDlg::SetUpperLine(const QString& text) { ui_->upperLine->setPlainText(text); }
QLineEdit* ProgressDlg::StageLine() const { return ui_->stageLine; }
QPushButton* ProgressDlg::AbortButton() const { return ui_->abortButton; }

void ProgressDlg::OnAbort() { continue_.store(false); }

void ProgressDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // A focused button takes Enter itself; otherwise Enter does nothing.
      if (focusWidget() == ui_->abortButton) ui_->abortButton->click();
      event->accept();
      return;
    case Qt::Key_Escape:
    case Qt::Key_F1:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void ProgressDlg::closeEvent(QCloseEvent* event) { event->ignore(); }
