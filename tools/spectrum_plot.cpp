/*
 * Draws the measured spectra of several channels into one PNG with a logarithmic frequency axis
 * and a dB density axis. The bins of each channel are first averaged into one value per pixel
 * column, and the range of those values sets the vertical scale. One Axes value then places the
 * grid, ticks, band edge and curves, so they agree with each other. The layers are painted in
 * order, later ones covering earlier ones. Text is painted, so a QGuiApplication must exist before
 * the call.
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

#include "tools/analyze_texts.h"

namespace tolvane::analysis {
namespace {

constexpr int kWidth = 1200, kHeight = 720;
constexpr int kLeft = 90, kRight = 30, kTop = 50, kBottom = 70;
// Left end of the axis and the start of the decade loops; as a power of ten it puts the ticks on
// 10, 100, 1000 and so on.
constexpr double kLowHz = 10.0;
// Such a sine peaks at 0.5, so its mean power is 0.5^2 / 2 = 0.125.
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
  // Starts at bin 1 because bin 0 is DC, which has no place on a logarithmic axis.
  for (size_t k = 1; k < m.binPower.size(); ++k) {
    const double f = double(k) * m.binHz;
    if (f < kLowHz || f > highHz) continue;
    // With highHz 1411200 and 1080 columns, 1 kHz gives 2 / 5.15 * 1080, column 419. A bin exactly
    // at highHz would give 1080, one past the end, hence the min.
    const int x = std::min(plotWidth - 1, int(std::log10(f / kLowHz) / span * plotWidth));
    sum[x] += m.binPower[k];
    ++used[x];
  }
  std::vector<double> db(plotWidth, std::numeric_limits<double>::quiet_NaN());
  for (int x = 0; x < plotWidth; ++x) {
    if (used[x] == 0) continue;
    // Dividing the mean bin power by the bin width gives power per Hz, and by the sine's power
    // makes it relative to 0 dBFS.
    const double density = sum[x] / double(used[x]) / m.binHz / kFullScalePower;
    // The floor turns a silent column into -3000 dB instead of minus infinity, which keeps the
    // level range finite.
    db[x] = 10.0 * std::log10(std::max(density, 1e-300));
  }
  return db;
}

// 1200 - 90 - 30 = 1080 columns and 720 - 50 - 70 = 600 rows.
constexpr int kPlotW = kWidth - kLeft - kRight, kPlotH = kHeight - kTop - kBottom;

// Where a frequency and a level fall in the picture.
struct Axes {
  double highHz, yMin, yMax;
  // X runs from 90 at kLowHz to 1170 at highHz. Y grows downwards as in the image: yMax is at 50,
  // yMin at 650.
  double X(double hz) const { return kLeft + std::log10(hz / kLowHz) / std::log10(highHz / kLowHz) * kPlotW; }
  double Y(double db) const { return kTop + (yMax - db) / (yMax - yMin) * kPlotH; }
};

// Highest rate of the channels; false with a reason when there is no
// channel or one has no spectrum.
bool PlotRate(const std::vector<PlotChannel>& channels, double& rate, Text& error) {
  if (channels.empty()) {
    error = Text(analyze::text::kAnalyzePlotNoChannel);
    return false;
  }
  rate = 0.0;
  for (const PlotChannel& c : channels) {
    // The later steps dereference measurement without checking it again, so this test has to come
    // first.
    if (!c.measurement || c.measurement->binPower.empty()) {
      error = Text(analyze::text::kAnalyzePlotNoSpectrum, c.name);
      return false;
    }
    rate = std::max(rate, c.measurement->sampleRate);
  }
  return true;
}

// Columns of every channel, and the level range they span.
std::vector<std::vector<double>> AllColumns(const std::vector<PlotChannel>& channels, double highHz,
                                            double& top, double& bottom) {
  std::vector<std::vector<double>> columns;
  top = -std::numeric_limits<double>::infinity();
  bottom = std::numeric_limits<double>::infinity();
  for (const PlotChannel& c : channels) {
    // Every channel uses the same highHz, so a column means the same frequency in all of them; a
    // channel of lower rate has NaN columns past its own half rate.
    columns.push_back(Columns(*c.measurement, highHz, kPlotW));
    for (double v : columns.back()) {
      // If no column holds a value, top stays minus infinity, which the caller takes as an empty
      // plot.
      if (std::isnan(v)) continue;
      top = std::max(top, v);
      bottom = std::min(bottom, v);
    }
  }
  return columns;
}

// Grid: decades (with 2 and 5 between) and every 20 dB.
void DrawGrid(QPainter& p, const Axes& a) {
  p.setPen(QPen(QColor(225, 225, 225), 1));
  for (double decade = kLowHz; decade <= a.highHz; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double f = decade * m;
      if (f > a.highHz) break;
      p.drawLine(QPointF(a.X(f), kTop), QPointF(a.X(f), kTop + kPlotH));
    }
  }
  // Starts at the first multiple of 20 inside the range: yMin -210 gives ceil(-10.5) * 20 = -200.
  for (double db = std::ceil(a.yMin / 20.0) * 20.0; db <= a.yMax; db += 20.0) {
    p.drawLine(QPointF(kLeft, a.Y(db)), QPointF(kLeft + kPlotW, a.Y(db)));
  }
}

// Frame, ticks with their numbers, and the names of both axes.
void DrawAxes(QPainter& p, const Axes& a) {
  p.setPen(QPen(Qt::black, 1));
  p.drawRect(QRectF(kLeft, kTop, kPlotW, kPlotH));
  // The small tolerance keeps the last tick when highHz falls a rounding error below a decade.
  for (double f = kLowHz; f <= a.highHz * 1.0001; f *= 10.0) {
    const double x = a.X(f);
    p.drawLine(QPointF(x, kTop + kPlotH), QPointF(x, kTop + kPlotH + 5));
    p.drawText(QRectF(x - 40, kTop + kPlotH + 8, 80, 18), Qt::AlignHCenter | Qt::AlignTop, FrequencyLabel(f));
  }
  for (double db = std::ceil(a.yMin / 20.0) * 20.0; db <= a.yMax; db += 20.0) {
    const double y = a.Y(db);
    p.drawLine(QPointF(kLeft - 5, y), QPointF(kLeft, y));
    p.drawText(QRectF(0, y - 9, kLeft - 8, 18), Qt::AlignRight | Qt::AlignVCenter, QString::number(db));
  }
  p.drawText(QRectF(kLeft, kHeight - 30, kPlotW, 20), Qt::AlignHCenter,
             QStringLiteral("frequency (Hz, logarithmic)"));
  // After the move and the turn by -90 degrees, the text's x axis runs up the image, so a box
  // kPlotH wide around the origin centres the label on the plot's height. Without the restore,
  // everything drawn later would be turned too.
  p.save();
  p.translate(18, kTop + kPlotH / 2.0);
  p.rotate(-90);
  p.drawText(QRectF(-kPlotH / 2.0, -10, kPlotH, 20), Qt::AlignHCenter,
             QStringLiteral("density (dB/Hz re. a 0 dBFS sine)"));
  p.restore();
}

// Title in a larger bold face; the painter keeps `font` afterwards.
void DrawTitle(QPainter& p, const QFont& font, const std::string& title) {
  QFont titleFont = font;
  titleFont.setPixelSize(15);
  titleFont.setBold(true);
  p.setFont(titleFont);
  // Sets no pen of its own: the title takes the black one DrawAxes left, so it has to follow that
  // call.
  p.drawText(QRectF(kLeft, 12, kPlotW, 24), Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(title));
  p.setFont(font);
}

// Audio band edge.
void DrawBandEdge(QPainter& p, const Axes& a) {
  if (!(20000.0 < a.highHz)) return;
  QPen edge(QColor(200, 0, 0), 1.5, Qt::DashLine);
  p.setPen(edge);
  const double x = a.X(20000.0);
  p.drawLine(QPointF(x, kTop), QPointF(x, kTop + kPlotH));
  p.drawText(QRectF(x + 4, kTop + 4, 80, 16), Qt::AlignLeft, QStringLiteral("20 kHz"));
}

// Curves and legend both index this by channel modulo 4, which keeps their colours matched; a
// fifth channel repeats the first colour.
const QColor kColours[] = {QColor(20, 90, 200), QColor(230, 120, 0), QColor(0, 150, 60), QColor(150, 0, 150)};

// One line per channel, clipped to the plot area; gaps (NaN columns) are
// bridged rather than breaking the line.
void DrawCurves(QPainter& p, const Axes& a, const std::vector<std::vector<double>>& columns) {
  // Levels below yMin, possible when the depth is cut to 320 dB, would otherwise run over the tick
  // labels.
  p.setClipRect(QRectF(kLeft, kTop, kPlotW, kPlotH));
  for (size_t c = 0; c < columns.size(); ++c) {
    QPainterPath path;
    bool open = false;
    for (int x = 0; x < kPlotW; ++x) {
      const double v = columns[c][x];
      if (std::isnan(v)) continue;
      const QPointF pt(kLeft + x + 0.5, a.Y(v));
      // The first column with a value starts the path; later ones join to it across any gap.
      if (open) path.lineTo(pt); else path.moveTo(pt);
      open = true;
    }
    p.setPen(QPen(kColours[c % 4], 1.2));
    p.drawPath(path);
  }
  p.setClipping(false);
}

// Legend top left, where a DSD spectrum is lowest.
void DrawLegend(QPainter& p, const std::vector<PlotChannel>& channels) {
  p.setPen(QPen(QColor(160, 160, 160), 1));
  // The white fill hides grid and curves behind the text, so the legend is drawn last. Two
  // channels make the box 12 + 40 = 52 pixels high.
  p.setBrush(Qt::white);
  p.drawRect(QRectF(kLeft + 10, kTop + 10, 340, 12 + 20.0 * double(channels.size())));
  p.setBrush(Qt::NoBrush);
  for (size_t c = 0; c < channels.size(); ++c) {
    const ChannelMeasurement& m = *channels[c].measurement;
    const double y = kTop + 26 + 20.0 * double(c);
    const double x = kLeft + 18;
    p.setPen(QPen(kColours[c % 4], 3));
    p.drawLine(QPointF(x, y), QPointF(x + 24, y));
    p.setPen(Qt::black);
    // The arg calls bind to the literal before the name is joined on, so a % in a channel name is
    // not taken for a placeholder.
    const QString text = QString::fromStdString(channels[c].name) +
                         QStringLiteral(": tone %1 dBFS, SNR %2 dB")
                             .arg(m.toneLevelDbfs, 0, 'f', 2)
                             .arg(m.snrDb, 0, 'f', 2);
    p.drawText(QRectF(x + 30, y - 9, 300, 18), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
}

}  // namespace

bool WriteSpectrumPng(const std::string& path, const std::string& title,
                      const std::vector<PlotChannel>& channels, Text& error) {
  double rate = 0.0;
  if (!PlotRate(channels, rate, error)) return false;
  const double highHz = rate / 2.0;
  double top = 0.0, bottom = 0.0;
  const std::vector<std::vector<double>> columns = AllColumns(channels, highHz, top, bottom);
  // Checked before the scale is computed, since an infinite top would make both limits useless.
  if (!std::isfinite(top)) {
    error = Text(analyze::text::kAnalyzePlotEmpty);
    return false;
  }
  // Whole 20 dB steps with a margin, at most 320 dB deep.
  const double yMax = std::ceil(top / 20.0) * 20.0 + 10.0;
  // A top of -37 dB gives yMax = -20 + 10 = -10, and a bottom of -185 gives yMin = -200 - 10 =
  // -210, so 600 rows show 200 dB. A silent column's -3000 dB is cut off at yMax - 320.
  const double yMin = std::max(std::floor(bottom / 20.0) * 20.0 - 10.0, yMax - 320.0);
  const Axes axes{highHz, yMin, yMax};

  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels, so the background has to be filled before painting.
  image.fill(Qt::white);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, true);
  QFont font = p.font();
  font.setPixelSize(13);
  p.setFont(font);
  DrawGrid(p, axes);
  DrawAxes(p, axes);
  DrawTitle(p, font, title);
  DrawBandEdge(p, axes);
  DrawCurves(p, axes, columns);
  DrawLegend(p, channels);
  // Painting has to be finished before the image is saved.
  p.end();
  if (!image.save(QString::fromStdString(path), "PNG")) {
    error = Text(analyze::text::kAnalyzePlotUnwritable, path);
    return false;
  }
  return true;
}

}  // namespace tolvane::analysis
