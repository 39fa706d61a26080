/*
 * Draws the density spectra of one or more channels into a single PNG with a logarithmic frequency
 * axis and a dB axis. Bins are first averaged into one value per pixel column; the extremes over
 * all channels then set the shared dB range, so the columns must be complete before drawing
 * starts. Grid and axes go down first, then the clipped curves, then the legend over them. Drawing
 * text needs a live QGuiApplication, which the caller creates.
 */
#include "tools/spectrum_plot.h"

#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPen>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::analysis {
namespace {

constexpr int kWidth = 1200, kHeight = 720;
// The margins leave a plot area of 1080 by 600 pixels.
constexpr int kLeft = 90, kRight = 30, kTop = 50, kBottom = 70;
constexpr double kLowHz = 10.0;
// Equals 0.5 * 0.5 / 2, the mean power of a sine with peak 0.5.
constexpr double kFullScalePower = 0.125;  // a 0 dBFS sine in the +-1 stream

QString FrequencyLabel(double hz) {
  if (hz >= 1e6) return QString::number(hz / 1e6) + " MHz";
  if (hz >= 1e3) return QString::number(hz / 1e3) + " kHz";
  return QString::number(hz) + " Hz";
}

// Mean density per pixel column (dB/Hz re. a 0 dBFS sine); NaN where a
// column holds no bin.
std::vector<double> Columns(const ChannelMeasurement& m, double highHz, int plotWidth) {
  std::vector<double> sum(plotWidth, 0.0);
  std::vector<size_t> used(plotWidth, 0);
  const double span = std::log10(highHz / kLowHz);
  // Bin 0 is 0 Hz, which has no place on a logarithmic axis.
  for (size_t k = 1; k < m.binPower.size(); ++k) {
    const double f = double(k) * m.binHz;
    if (f < kLowHz || f > highHz) continue;
    // With highHz at 1 MHz the span is 5 decades, so 1 kHz lands in column 2 / 5 * 1080 = 432. The
    // min keeps a bin exactly at highHz in the last column instead of one past the end.
    const int x = std::min(plotWidth - 1, int(std::log10(f / kLowHz) / span * plotWidth));
    sum[x] += m.binPower[k];
    ++used[x];
  }
  std::vector<double> db(plotWidth, std::numeric_limits<double>::quiet_NaN());
  for (int x = 0; x < plotWidth; ++x) {
    if (used[x] == 0) continue;
    // Power is averaged before the logarithm, and averaged rather than summed, so crowded columns
    // at high frequencies do not read higher than sparse ones.
    const double density = sum[x] / double(used[x]) / m.binHz / kFullScalePower;
    // The floor turns zero power into -3000 dB instead of minus infinity.
    db[x] = 10.0 * std::log10(std::max(density, 1e-300));
  }
  return db;
}

}  // namespace

bool WriteSpectrumPng(const std::string& path, const std::string& title,
                      const std::vector<PlotChannel>& channels, std::string& error) {
  if (channels.empty()) {
    error = "no channel to plot";
    return false;
  }
  double rate = 0.0;
  for (const PlotChannel& c : channels) {
    if (!c.measurement || c.measurement->binPower.empty()) {
      error = "channel " + c.name + " has no spectrum";
      return false;
    }
    // The highest rate sets the axis; a channel with a lower rate ends before the right edge.
    rate = std::max(rate, c.measurement->sampleRate);
  }
  const double highHz = rate / 2.0;
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;

  // columns[c] belongs to channels[c]; the curve loop relies on the same order.
  std::vector<std::vector<double>> columns;
  double top = -std::numeric_limits<double>::infinity(), bottom = std::numeric_limits<double>::infinity();
  for (const PlotChannel& c : channels) {
    columns.push_back(Columns(*c.measurement, highHz, plotW));
    for (double v : columns.back()) {
      if (std::isnan(v)) continue;
      top = std::max(top, v);
      bottom = std::min(bottom, v);
    }
  }
  // top is still minus infinity when every column of every channel is NaN.
  if (!std::isfinite(top)) {
    error = "nothing to plot between 10 Hz and half the rate";
    return false;
  }
  // Both limits lie 10 dB off a multiple of 20: a top of -23 gives -10, a bottom of -187 gives
  // -210. The 320 dB cap stops near-zero bins from flattening the curves.
  const double yMax = std::ceil(top / 20.0) * 20.0 + 10.0;
  const double yMin = std::max(std::floor(bottom / 20.0) * 20.0 - 10.0, yMax - 320.0);
  auto xOf = [&](double hz) { return kLeft + std::log10(hz / kLowHz) / std::log10(highHz / kLowHz) * plotW; };
  auto yOf = [&](double db) { return kTop + (yMax - db) / (yMax - yMin) * plotH; };

  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  // A new QImage has undefined pixels, so it must be filled before painting.
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  QFont font = p.font();
  font.setPixelSize(13);
  p.setFont(font);

  // Grid: decades (with 2 and 5 between) and every 20 dB.
  p.setPen(QPen(QColor(225, 225, 225), 1));
  for (double decade = kLowHz; decade <= highHz; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double f = decade * m;
      if (f > highHz) break;
      p.drawLine(QPointF(xOf(f), kTop), QPointF(xOf(f), kTop + plotH));
    }
  }
  for (double db = std::ceil(yMin / 20.0) * 20.0; db <= yMax; db += 20.0) {
    p.drawLine(QPointF(kLeft, yOf(db)), QPointF(kLeft + plotW, yOf(db)));
  }
  // Axes and labels.
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(QRectF(kLeft, kTop, plotW, plotH));
  // The slack still labels a decade that rounding puts just past highHz.
  for (double f = kLowHz; f <= highHz * 1.0001; f *= 10.0) {
    const double x = xOf(f);
    p.drawLine(QPointF(x, kTop + plotH), QPointF(x, kTop + plotH + 5));
    p.drawText(QRectF(x - 40, kTop + plotH + 8, 80, 18), Qt::AlignHCenter | Qt::AlignTop, FrequencyLabel(f));
  }
  for (double db = std::ceil(yMin / 20.0) * 20.0; db <= yMax; db += 20.0) {
    const double y = yOf(db);
    p.drawLine(QPointF(kLeft - 5, y), QPointF(kLeft, y));
    p.drawText(QRectF(0, y - 9, kLeft - 8, 18), Qt::AlignRight | Qt::AlignVCenter, QString::number(db));
  }
  p.drawText(QRectF(kLeft, kHeight - 30, plotW, 20), Qt::AlignHCenter,
             QStringLiteral("frequency (Hz, logarithmic)"));
  p.save();
  // Moves the origin to the middle of the left margin and turns it, so a rectangle centred on 0
  // gives upward-reading text; restore brings back the pixel coordinates used below.
  p.translate(18, kTop + plotH / 2.0);
  p.rotate(-90);
  p.drawText(QRectF(-plotH / 2.0, -10, plotH, 20), Qt::AlignHCenter,
             QStringLiteral("density (dB/Hz re. a 0 dBFS sine)"));
  p.restore();
  QFont titleFont = font;
  titleFont.setPixelSize(15);
  titleFont.setBold(true);
  p.setFont(titleFont);
  p.drawText(QRectF(kLeft, 12, plotW, 24), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(title));
  p.setFont(font);

  // Audio band edge.
  if (20000.0 < highHz) {
    QPen edge(QColor(200, 0, 0), 1.5, Qt::DashLine);
    p.setPen(edge);
    const double x = xOf(20000.0);
    p.drawLine(QPointF(x, kTop), QPointF(x, kTop + plotH));
    p.drawText(QRectF(x + 4, kTop + 4, 80, 16), Qt::AlignLeft, QStringLiteral("20 kHz"));
  }

  // Curves and legend.
  const QColor colours[] = {QColor(20, 90, 200), QColor(230, 120, 0), QColor(0, 150, 60), QColor(150, 0, 150)};
  // Values under the 320 dB cap map below the frame and are cut off here.
  p.setClipRect(QRectF(kLeft, kTop, plotW, plotH));
  for (size_t c = 0; c < channels.size(); ++c) {
    QPainterPath path;
    bool open = false;
    for (int x = 0; x < plotW; ++x) {
      const double v = columns[c][x];
      // An empty column does not break the curve: the next point is joined to the last one by a
      // straight line, which bridges gaps at low frequencies where bins are wider than a pixel.
      if (std::isnan(v)) continue;
      const QPointF pt(kLeft + x + 0.5, yOf(v));
      if (open) path.lineTo(pt); else path.moveTo(pt);
      open = true;
    }
    // Colours repeat after four channels, here and in the legend.
    p.setPen(QPen(colours[c % 4], 1.2));
    p.drawPath(path);
  }
  p.setClipping(false);
  // Legend top left, where a DSD spectrum is lowest.
  p.setPen(QPen(QColor(160, 160, 160), 1));
  // The white fill hides the curves behind the legend; the box grows by 20 pixels per channel, so
  // two channels make it 52 high.
  p.setBrush(Qt::white);
  p.drawRect(QRectF(kLeft + 10, kTop + 10, 340, 12 + 20.0 * double(channels.size())));
  p.setBrush(Qt::NoBrush);
  for (size_t c = 0; c < channels.size(); ++c) {
    const ChannelMeasurement& m = *channels[c].measurement;
    const double y = kTop + 26 + 20.0 * double(c);
    const double x = kLeft + 18;
    p.setPen(QPen(colours[c % 4], 3));
    p.drawLine(QPointF(x, y), QPointF(x + 24, y));
    p.setPen(Qt::black);
    // The arg calls bind before the +, so a percent sign in a channel name is not taken for a
    // placeholder.
    const QString text = QString::fromStdString(channels[c].name) +
                         QStringLiteral(": tone %1 dBFS, SNR %2 dB")
                             .arg(m.toneLevelDbfs, 0, 'f', 2)
                             .arg(m.snrDb, 0, 'f', 2);
    p.drawText(QRectF(x + 30, y - 9, 300, 18), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
  // Painting is finished before the image is saved.
  p.end();
  if (!image.save(QString::fromStdString(path), "PNG")) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tolvane::analysis
