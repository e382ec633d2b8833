/*
 * Turns finished proposals into a visual report: it measures the mix and the masters, gathers
 * figures and curves in a VisualReport and writes that as one HTML page with inline charts. The
 * first buildVisualReport measures the signals, in threads if asked, and hands the series to the
 * second, which derives matched spectra, differences and EQ curves. visualReportHtml then reads
 * the report and calls the table and chart helpers in page order. In arrays over signals, index 0
 * is the mix and k + 1 the master of proposal k; arrays over proposals use k alone.
 */
#include "VisualReport.hpp"

#include "LoudnessMeter.hpp"
#include "MasterChain.hpp"
#include "NumberText.hpp"
#include "OfflineError.hpp"
#include "ParameterTable.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace kelvora {

// The charts, the table swatches and the album page share these colours, so a signal looks the
// same wherever it appears.
const char* const kMixColour = "#7a7a7a";
const char* const kProposalColours[kProposalCount] = {"#1f77b4", "#2ca02c", "#d62728"};
const char* const kTargetColour = "#000000";
const char* const kLimiterColour = "#ff7f0e";
const char* const kClipperColour = "#9467bd";

namespace {

// Curves longer than this are thinned before drawing; a plot is under 1000 pixels wide.
constexpr std::size_t kMaxCurvePoints = 1500;

// Rounds to whole seconds before splitting, so 59.6 becomes 1:00 and not 0:60; 125 gives 2:05.
std::string timeLabel(double seconds)
{
    const long total = std::lround(seconds);
    const long minutes = total / 60, rest = total % 60;
    return std::to_string(minutes) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// Levels are floored at -90, so a value that would print as -90.0 is shown as minus infinity
// instead of as a measured level.
std::string levelText(double value, int decimals = 1)
{
    return value <= -89.95 ? std::string("-inf") : formatFixed(value, decimals);
}

} // namespace

ChartAxis timeAxis(double seconds)
{
    ChartAxis axis;
    axis.minimum = 0.0;
    // A minimum of one second leaves the axis a range to map even when the signal is empty.
    axis.maximum = std::max(seconds, 1.0);
    double step = 1.0;
    // Takes the first step that cuts the axis into at most 8 intervals: 200 s would need 13.3
    // steps of 15 s but 6.7 of 30 s, so the labels run from 0:00 to 3:00 in half minutes.
    for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 1200.0})
        if (axis.maximum / s <= 8.0) {
            step = s;
            break;
        }
    // Ticks and labels are pushed in pairs because the renderer matches them by index.
    for (double t = 0.0; t <= axis.maximum + 1e-9; t += step) {
        axis.ticks.push_back(t);
        axis.tickLabels.push_back(timeLabel(t));
    }
    axis.label = "tiempo (min:s)";
    return axis;
}

// The peak scanner is made on request; push and finish read its null pointer as "not wanted".
SignalSeriesMeter::SignalSeriesMeter(uint32_t sampleRate, uint64_t frames, bool truePeak)
    : shortTerm(std::make_unique<ShortTermMeter>(sampleRate)),
      spectrum(std::make_unique<BandSpectrumMeter>(sampleRate, frames))
{
    if (truePeak)
        peak = std::make_unique<TruePeakScanner>();
}

// Defaulted here, where the meters' types are complete, as unique_ptr needs that to delete them.
SignalSeriesMeter::~SignalSeriesMeter() = default;

// The meters take the same pieces in the same order, so one pass over the signal serves them all.
void SignalSeriesMeter::push(const float* interleaved, std::size_t frames)
{
    shortTerm->push(interleaved, frames);
    spectrum->push(interleaved, frames);
    if (peak)
        peak->push(interleaved, frames);
}

// Ends the measurement. It moves the short-term values out of their meter, so it is meant to be
// called once, after the last push.
SignalSeries SignalSeriesMeter::finish()
{
    SignalSeries s;
    s.shortTerm = shortTerm->take();
    s.spectrum = spectrum->finish();
    if (peak)
        s.truePeakDb = static_cast<float>(20.0 * std::log10(std::max<double>(peak->finish(), 3.16228e-5)));
    return s;
}

// Streams the source through a meter in pieces of 4096 frames, so the sample buffer stays the same
// size however long the signal is. A read of 0 frames marks the end.
SignalSeries measureSignalSeries(const AudioSource& source, bool truePeak, const CancelFlag* cancel)
{
    SignalSeriesMeter meter(source.sampleRate(), source.frames(), truePeak);
    AudioSource::Reader reader = source.reader();
    constexpr std::size_t kChunk = 4096;
    // Two floats per frame, as the samples are interleaved stereo.
    std::vector<float> frames(2 * kChunk);
    for (;;) {
        // Checked before each read, so a cancelled job handles at most the piece in hand, and the
        // exception drops the partial result.
        if (cancel != nullptr && cancel->load() != 0)
            throw OfflineError("Trabajo cancelado.");
        const std::size_t n = reader.read(frames.data(), kChunk);
        if (n == 0)
            break;
        meter.push(frames.data(), n);
    }
    return meter.finish();
}

VisualReport buildVisualReport(const std::array<Proposal, kProposalCount>& proposals, int recommended,
                               const std::string& title, const std::string& reportText, bool parallel,
                               const CancelFlag* cancel)
{
    // The measuring threads read through pointers to this object and to the masters array, so both
    // must live until the threads are joined.
    const AudioSource mix(proposals[0].source);
    const AudioSource* signals[kReportSignals] = {&mix, nullptr, nullptr, nullptr};
    AudioSource masters[kProposalCount];
    // Fills the three null slots before anything reads them; the shift by one leaves slot 0 to the
    // mix.
    for (int k = 0; k < kProposalCount; ++k) {
        masters[k] = masterSource(proposals[k]);
        signals[k + 1] = &masters[k];
    }
    std::array<SignalSeries, kReportSignals> series;
    if (parallel) {
        // An exception that left a thread's function would end the program, so each thread stores
        // its own here and the caller's thread rethrows it.
        std::array<std::exception_ptr, kReportSignals> errors;
        std::vector<std::thread> threads;
        // The index is captured by value because the loop goes on changing it while the threads
        // run. The rest is shared by reference without a lock, since a thread writes to just its
        // own slot of series and errors.
        for (int i = 0; i < kReportSignals; ++i)
            threads.emplace_back([&, i] {
                try {
                    series[i] = measureSignalSeries(*signals[i], i == 0, cancel);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        // All threads are joined before an error is rethrown; leaving while one still ran would
        // destroy the data it uses.
        for (std::thread& t : threads)
            t.join();
        // If several signals failed, the lowest index is reported, the mix before the masters.
        for (const std::exception_ptr& e : errors)
            if (e)
                std::rethrow_exception(e);
    } else {
        // The peak scan is asked for with i == 0 alone, as the masters' peaks are taken from their
        // proposals later.
        for (int i = 0; i < kReportSignals; ++i)
            series[i] = measureSignalSeries(*signals[i], i == 0, cancel);
    }
    // The series is moved on and must not be read here afterwards.
    return buildVisualReport(proposals, recommended, title, reportText, std::move(series));
}

// Assembles the report from measurements that are already done, so it reads no audio source
// itself. The series comes in by value because its histories and spectra are moved into the
// report.
VisualReport buildVisualReport(const std::array<Proposal, kProposalCount>& proposals, int recommended,
                               const std::string& title, const std::string& reportText,
                               std::array<SignalSeries, kReportSignals> series)
{
    VisualReport r;
    // Rate, duration, ceiling and the mix's readings come from the first proposal, while the
    // report's single target is that of proposal 1, which the page text calls EQUILIBRAR.
    const Proposal& first = proposals[0];
    r.title = title;
    r.sampleRate = first.master.sampleRate;
    r.durationSeconds = first.analysis.durationSeconds;
    r.ceilingDb = first.ceilingDb;
    r.targetLufs = proposals[1].targetLufs;
    r.recommended = recommended;
    r.reportText = reportText;

    for (int i = 0; i < kReportSignals; ++i) {
        SignalFigures& f = r.figures[i];
        const LoudnessReading& reading = i == 0 ? first.sourceReading : proposals[i - 1].masterReading;
        f.name = i == 0 ? "MEZCLA" : proposalName(i - 1);
        f.integratedLufs = reading.integratedLufs;
        f.crestDb = reading.crestDb;
        f.correlation = reading.correlation;
        // Has to run before the history is moved away at the end of this loop pass; a moved-from
        // series would no longer hold its values.
        f.loudnessRangeLu = loudnessRange(series[i].shortTerm);
        if (i == 0) {
            // Only the mix's peak comes from the measured series. The master branch takes the
            // proposal's own value, so the table shows the number stored with the master.
            f.truePeakDb = series[0].truePeakDb;
        } else {
            const Proposal& p = proposals[i - 1];
            f.truePeakDb = p.truePeakDb;
            f.isMaster = true;
            f.targetLufs = p.targetLufs;
            f.checks = checkMaster(p);
            r.gainTraces[i - 1] = p.gainTrace;
        }
        r.shortTerm[i] = std::move(series[i].shortTerm);
        r.spectrum[i] = std::move(series[i].spectrum);
    }

    // Matched loudness: each spectrum moved by the gain that would bring its signal to the
    // mix's integrated loudness, so the curves differ only where the tone changed.
    const double mixLufs = r.figures[0].integratedLufs;
    for (int i = 0; i < kReportSignals; ++i) {
        r.matchedDb[i] = bandLevelsDb(r.spectrum[i]);
        // A mix at -18 LUFS and a master at -14 give a shift of -4 dB, which takes the master's
        // extra loudness out of its curve. For the mix the shift is 0.
        const double shift = mixLufs - r.figures[i].integratedLufs;
        for (double& v : r.matchedDb[i])
            v += shift;
    }
    for (int k = 0; k < kProposalCount; ++k) {
        const std::vector<double>& master = r.matchedDb[k + 1];
        const std::vector<double>& base = r.matchedDb[0];
        // Bands are paired by index, so each master's spectrum needs at least as many bands as the
        // mix's, in the same order.
        r.differenceDb[k].resize(base.size());
        for (std::size_t b = 0; b < base.size(); ++b)
            r.differenceDb[k][b] = master[b] - base[b];
    }

    // The three proposals share the profile; only amount and style scale it differently.
    const bool dense = isDenseSource(first.sourceReading);
    for (int b = 0; b < 4; ++b) {
        r.toneCorrectionDb[b] = first.profile.bandCorrectionDb[b];
        r.correctionAtLimit[b] = correctionAtLimit(first.profile.bandCorrectionDb[b], dense);
    }
    const BandSpectrum& bands = r.spectrum[0];
    // Without bands the EQ frequencies and curves stay empty, and differenceChart leaves those
    // curves out.
    if (!bands.centreHz.empty()) {
        constexpr int kPoints = 160;
        const double low = bands.lowerHz.front(), high = bands.upperHz.back();
        // Steps by equal ratios, so the points are evenly spaced on the logarithmic axis: i = 0
        // gives the lowest band edge and i = 159 the highest.
        for (int i = 0; i < kPoints; ++i)
            r.toneEqHz.push_back(low * std::pow(high / low, static_cast<double>(i) / (kPoints - 1)));
        for (int k = 0; k < kProposalCount; ++k)
            r.toneEqDb[k] = toneEqCurveDb(proposals[k].settings, proposals[k].profile, bands, r.sampleRate, r.toneEqHz);
    }
    return r;
}

// Evaluates the tone EQ at the given frequencies and moves the curve by the loudness the EQ itself
// adds. That makes it comparable with the measured differences, which are also taken at equal
// loudness. An EQ of +3 dB at all frequencies would come out as a flat 0.
std::vector<double> toneEqCurveDb(const ChainSettings& settings, const ChannelProfile& profile,
                                  const BandSpectrum& mix, double sampleRate, const std::vector<double>& frequencies)
{
    ChainSettings applied;
    // A setting that is not finite keeps the default from ChainSettings; the others are clamped to
    // the table's range before the gains are worked out.
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        if (std::isfinite(settings[i]))
            applied[i] = std::clamp(settings[i], kParameterTable[i].minimum, kParameterTable[i].maximum);
    double gains[4];
    toneEqGainsDb(applied, profile, gains);

    // The loudness the EQ adds to the mix: its energy gain over the bands, each band weighed
    // by the mix's K-weighted energy there.
    LoudnessMeter weighting;
    weighting.reset(sampleRate);
    double before = 0.0, after = 0.0;
    for (std::size_t b = 0; b < mix.centreHz.size(); ++b) {
        // The two weighting stages run in series, so their gains in dB add up. The left channel's
        // filters are enough, as only the magnitude is used.
        const double f = mix.centreHz[b];
        const double kDb = biquadMagnitudeDb(weighting.kStage1[0], sampleRate, f)
                           + biquadMagnitudeDb(weighting.kStage2[0], sampleRate, f);
        const double weighted = mix.meanSquare[b] * std::pow(10.0, kDb / 10.0);
        before += weighted;
        // Decibel gains are turned into power ratios here because the sums are of energy: +3 dB
        // about doubles a band's share.
        after += weighted * std::pow(10.0, toneEqResponseDb(sampleRate, gains, f) / 10.0);
    }
    // A mix with no energy has no ratio to take the logarithm of, so its curve stays unshifted.
    const double shiftDb = before > 0.0 && after > 0.0 ? -10.0 * std::log10(after / before) : 0.0;

    std::vector<double> curve;
    curve.reserve(frequencies.size());
    for (double f : frequencies)
        curve.push_back(toneEqResponseDb(sampleRate, gains, f) + shiftDb);
    return curve;
}

std::string toneCorrectionHtml(const VisualReport& r)
{
    // The same text as formatToneCorrection, with a band at its limit marked.
    std::string line = "Correccion tonal (graves/medios bajos/medios/agudos): ";
    // The loop runs over the four bands in the order the heading names them.
    for (int b = 0; b < 4; ++b) {
        const std::string value = formatCorrectionDb(r.toneCorrectionDb[b]);
        // The separator stays outside the span, so the mark covers the value alone.
        line += b > 0 ? " / " : "";
        line += r.correctionAtLimit[b]
                    ? "<span class=\"clamped\" title=\"en el limite de la correccion\">" + value + "</span>"
                    : value;
    }
    return line + " dB";
}

// Opens the page and leaves the body element open, so the caller must finish with htmlPageEnd. The
// title is escaped here and has to be passed in plain. The style rules serve both the album page
// and the visual report, so renaming a class affects both.
std::string htmlPageStart(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>"
           + escapeHtml(title)
           + "</title>\n<style>\n"
             "body{font-family:sans-serif;color:#222;background:#fafafa;margin:24px;max-width:1000px}\n"
             "h1{font-size:22px;margin:0 0 4px}\n"
             "h2{font-size:17px;margin:28px 0 6px;border-bottom:1px solid #ddd;padding-bottom:3px}\n"
             "p.sub{margin:2px 0;color:#555}\n"
             "p.note{margin:4px 0 8px;color:#555;font-size:13px}\n"
             "table{border-collapse:collapse;font-size:13px;background:#fff}\n"
             "th,td{border:1px solid #ccc;padding:4px 7px;text-align:right;white-space:nowrap}\n"
             "th{background:#eee}\n"
             "th:first-child{text-align:left}\n"
             "td.name{text-align:left;font-weight:bold}\n"
             "tr.recommended td{background:#e6f4e6;font-weight:bold}\n"
             "span.badge{background:#2ca02c;color:#fff;border-radius:3px;padding:1px 5px;margin-left:6px;font-size:11px}\n"
             "td.ok{color:#1a7a1a}\n"
             "td.fail{color:#b00000;font-weight:bold}\n"
             "td.error{text-align:left;white-space:normal}\n"
             "p.correction{margin:8px 0 2px;font-size:14px}\n"
             "span.clamped{color:#b00000;font-weight:bold;text-decoration:underline}\n"
             "span.swatch{display:inline-block;width:12px;height:12px;margin-right:6px;vertical-align:-1px}\n"
             "svg.chart{display:block;background:#fff;margin:6px 0}\n"
             "pre{background:#fff;border:1px solid #ddd;padding:10px;font-size:12px;white-space:pre-wrap}\n"
             "</style>\n</head>\n<body>\n";
}

// Closes the body and html elements that htmlPageStart opened; anything appended after it would
// fall outside the document.
std::string htmlPageEnd()
{
    return "<p class=\"note\">Kelvora Master. Mediciones orientativas, no certificadas. No califican la calidad "
           "artistica.</p>\n</body>\n</html>\n";
}

namespace {

// Takes a signal index, not a proposal index: 0 is the mix and 1 picks the first proposal's
// colour.
const char* colourOf(int signal)
{
    return signal == 0 ? kMixColour : kProposalColours[signal - 1];
}

std::string checkCell(bool ok)
{
    return ok ? "<td class=\"ok\">si</td>" : "<td class=\"fail\">no</td>";
}

// Writes one row per signal, twelve cells wide. The first six cells hold measurements that exist
// for the mix too; the last six hold the target, four checks and the verdict, which apply to
// masters.
std::string figuresTable(const VisualReport& r)
{
    std::string t = "<table id=\"figures\">\n<tr><th>Senal</th><th>Sonoridad<br>LUFS</th><th>Pico rec.<br>dBFS</th>"
                    "<th>Rango<br>LU</th><th>Cresta<br>dB</th><th>Correl.</th><th>Objetivo<br>LUFS</th><th>Nivel</th>"
                    "<th>Pico</th><th>Dinamica</th><th>Estereo</th><th>Estado</th></tr>\n";
    for (int i = 0; i < kReportSignals; ++i) {
        const SignalFigures& f = r.figures[i];
        // The recommendation counts proposals from 0, so it is compared with i - 1; the isMaster
        // test keeps the mix row from matching an index of -1.
        const bool recommended = f.isMaster && i - 1 == r.recommended;
        t += recommended ? "<tr class=\"recommended\">" : "<tr>";
        t += "<td class=\"name\"><span class=\"swatch\" style=\"background:" + std::string(colourOf(i)) + "\"></span>"
             + escapeHtml(f.name) + (recommended ? "<span class=\"badge\">RECOMENDADA</span>" : "") + "</td>";
        t += "<td>" + levelText(f.integratedLufs) + "</td><td>" + levelText(f.truePeakDb) + "</td><td>"
             + formatFixed(f.loudnessRangeLu, 1) + "</td><td>" + formatFixed(f.crestDb, 1) + "</td><td>"
             + formatFixed(f.correlation, 2) + "</td>";
        if (f.isMaster) {
            t += "<td>" + formatFixed(f.targetLufs, 1) + "</td>" + checkCell(f.checks.level)
                 + checkCell(f.checks.truePeak) + checkCell(f.checks.dynamics) + checkCell(f.checks.stereo);
            // The verdict follows checks.all(), so it is not worked out a second time from the
            // cells.
            t += f.checks.all() ? "<td class=\"ok\">CUMPLE</td>" : "<td class=\"fail\">REVISAR</td>";
        } else {
            // Six dashes match the six master cells of the other branch and keep the columns in
            // line.
            t += "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td>-</td>";
        }
        t += "</tr>\n";
    }
    t += "</table>\n";
    return t;
}

// Every step-th value, the last one always kept.
ChartSeries thinned(const std::string& label, const char* colour, const std::vector<double>& x,
                    const std::vector<double>& y)
{
    ChartSeries s;
    s.label = label;
    s.colour = colour;
    // Rounds the division up: 3001 values give a step of 3 and 1500 or fewer give 1. x and y share
    // the step, so y must be at least as long as x.
    const std::size_t step = std::max<std::size_t>(1, (x.size() + kMaxCurvePoints - 1) / kMaxCurvePoints);
    for (std::size_t i = 0; i < x.size(); i += step) {
        s.x.push_back(x[i]);
        s.y.push_back(y[i]);
    }
    // Adds the last point when the stepping missed it, so the curve reaches its true end. With
    // 3002 values and a step of 3 the loop stops at index 3000 and this adds 3001.
    if (!x.empty() && (x.size() - 1) % step != 0) {
        s.x.push_back(x.back());
        s.y.push_back(y.back());
    }
    return s;
}

// Draws the loudness history of the mix and the masters with the target as a dashed line. The y
// range starts from the target, so that line is in view even when the signals have no full 3 s
// window.
std::string shortTermChart(const VisualReport& r)
{
    Chart c;
    c.id = "plot-short-term";
    c.x = timeAxis(r.durationSeconds);
    double high = r.targetLufs, low = r.targetLufs;
    for (const ShortTermLoudness& s : r.shortTerm)
        for (float v : s.lufs) {
            high = std::max<double>(high, v);
            // Near silence is kept from lowering the axis; a fade to -90 would otherwise squeeze
            // the musical part into a narrow strip.
            if (v > -70.0f)
                low = std::min<double>(low, v);
        }
    c.y.maximum = std::ceil(high / 3.0) * 3.0 + 3.0;
    // A top value of -9.2 gives an upper limit of -6 and a low of -31 gives -36. The axis covers
    // 42 LU at most, and the renderer clips what falls below.
    c.y.minimum = std::max(std::floor(low / 3.0) * 3.0 - 3.0, c.y.maximum - 42.0);
    c.y.ticks = niceTicks(c.y.minimum, c.y.maximum, 7);
    c.y.label = "LUFS (3 s)";
    for (int i = 0; i < kReportSignals; ++i) {
        std::vector<double> x, y;
        for (std::size_t k = 0; k < r.shortTerm[i].lufs.size(); ++k) {
            // A point is placed at the end of its 3 s window, so the curves begin about 3 s into
            // the plot.
            x.push_back(r.shortTerm[i].secondsAt(k));
            y.push_back(r.shortTerm[i].lufs[k]);
        }
        c.series.push_back(thinned(r.figures[i].name, colourOf(i), x, y));
    }
    ChartSeries target;
    target.label = "OBJETIVO " + formatFixed(r.targetLufs, 1) + " LUFS";
    target.colour = kTargetColour;
    target.dashed = true;
    target.strokeWidth = 1.5;
    target.x = {0.0, c.x.maximum};
    target.y = {r.targetLufs, r.targetLufs};
    c.series.push_back(target);
    return renderChartSvg(c);
}

// Builds the shared frequency axis of both spectrum charts from the mix's band edges, so their
// plots line up. Without bands it falls back on fixed limits, as a logarithmic axis needs a
// positive range.
ChartAxis frequencyAxis(const BandSpectrum& bands)
{
    ChartAxis a;
    a.logarithmic = true;
    a.minimum = bands.lowerHz.empty() ? 17.8 : bands.lowerHz.front();
    a.maximum = bands.upperHz.empty() ? 22400.0 : bands.upperHz.back();
    const double marks[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
    const char* labels[] = {"20", "50", "100", "200", "500", "1k", "2k", "5k", "10k", "20k"};
    for (int i = 0; i < 10; ++i)
        if (marks[i] >= a.minimum && marks[i] <= a.maximum) {
            a.ticks.push_back(marks[i]);
            a.tickLabels.push_back(labels[i]);
        }
    a.label = "frecuencia (Hz), bandas de 1/3 de octava";
    return a;
}

// Shows the spectra after the shift to the mix's loudness, so a gap between two curves is a change
// of tone and not of level.
std::string spectrumChart(const VisualReport& r)
{
    Chart c;
    c.id = "plot-spectrum";
    c.x = frequencyAxis(r.spectrum[0]);
    // Starts at the floor of bandLevelsDb, so that with no bands the limits become -156 and -144,
    // still a valid range.
    double high = -150.0;
    for (const std::vector<double>& levels : r.matchedDb)
        for (double v : levels)
            high = std::max(high, v);
    // Starting from the highest level makes the search end at the lowest one present.
    double low = high;
    for (const std::vector<double>& levels : r.matchedDb)
        for (double v : levels)
            low = std::min(low, v);
    c.y.maximum = std::ceil(high / 6.0) * 6.0 + 6.0;
    // A peak of -27.4 dB puts the top at -18; the bottom is then no lower than -108, so empty
    // bands do not flatten the curves.
    c.y.minimum = std::max(std::floor(low / 6.0) * 6.0 - 6.0, c.y.maximum - 90.0);
    c.y.ticks = niceTicks(c.y.minimum, c.y.maximum, 7);
    c.y.label = "dB (a la sonoridad de la mezcla)";
    for (int i = 0; i < kReportSignals; ++i)
        c.series.push_back(thinned(r.figures[i].name, colourOf(i), r.spectrum[i].centreHz, r.matchedDb[i]));
    return renderChartSvg(c);
}

// Draws the measured difference of each master against the mix and, dashed in the same colour, the
// response its tone EQ asked for.
std::string differenceChart(const VisualReport& r)
{
    Chart c;
    c.id = "plot-spectrum-difference";
    c.height = 260;
    c.x = frequencyAxis(r.spectrum[0]);
    // Both limits come from this one value, which keeps 0 dB in the middle. It starts at 3 so that
    // tiny differences are not blown up to full height.
    double extent = 3.0;
    for (const std::vector<double>& d : r.differenceDb)
        for (double v : d)
            extent = std::max(extent, std::fabs(v));
    for (const std::vector<double>& d : r.toneEqDb)
        for (double v : d)
            extent = std::max(extent, std::fabs(v));
    // Rounds up to a multiple of 3, so 7.1 gives an axis of -9 to 9, and stops at 24; larger
    // differences are clipped.
    extent = std::min(std::ceil(extent / 3.0) * 3.0, 24.0);
    c.y.minimum = -extent;
    c.y.maximum = extent;
    c.y.ticks = niceTicks(-extent, extent, 6);
    c.y.label = "dB frente a la mezcla";
    // The zero line has no label and so stays out of the legend; being pushed first, it lies under
    // the curves.
    ChartSeries zero;
    zero.colour = kMixColour;
    zero.strokeWidth = 1.0;
    zero.x = {c.x.minimum, c.x.maximum};
    zero.y = {0.0, 0.0};
    c.series.push_back(zero);
    for (int k = 0; k < kProposalCount; ++k)
        c.series.push_back(thinned(proposalName(k), kProposalColours[k], r.spectrum[k + 1].centreHz, r.differenceDb[k]));
    for (int k = 0; k < kProposalCount; ++k) {
        // An empty curve would still put its label in the legend.
        if (r.toneEqDb[k].empty())
            continue;
        ChartSeries eq = thinned(std::string("EQ tonal ") + proposalName(k), kProposalColours[k], r.toneEqHz, r.toneEqDb[k]);
        eq.dashed = true;
        eq.strokeWidth = 1.5;
        c.series.push_back(eq);
    }
    return renderChartSvg(c);
}

// The largest reduction of each group of blocks, so short peaks survive the thinning.
ChartSeries reductionSeries(const std::string& label, const char* colour, const GainTrace& trace,
                            const std::vector<float>& values)
{
    ChartSeries s;
    s.label = label;
    s.colour = colour;
    s.strokeWidth = 1.5;
    // Same rounded-up step as in thinned, but here the step is the size of a group.
    const std::size_t step = std::max<std::size_t>(1, (values.size() + kMaxCurvePoints - 1) / kMaxCurvePoints);
    for (std::size_t i = 0; i < values.size(); i += step) {
        float worst = 0.0f;
        // The bound covers a last group that is shorter than the step.
        for (std::size_t j = i; j < std::min(values.size(), i + step); ++j)
            worst = std::max(worst, values[j]);
        // The group is timed by its first block. With 512-frame blocks and a latency of 256
        // frames, block 10 lies at 5120 - 256 = 4864 frames, about 0.10 s at 48000 Hz. The first
        // blocks can fall before 0 and are held there.
        const double frame = static_cast<double>(i) * trace.framesPerBlock - trace.latencyFrames;
        s.x.push_back(std::max(0.0, frame / trace.sampleRate));
        // The trace holds reductions as positive dB; the sign is turned so that more reduction
        // points downwards.
        s.y.push_back(-worst);
    }
    return s;
}

// Plots how far the limiter and the soft clipper of proposal k pulled the level down. The time
// axis is the same as in the short-term chart, so a dip can be matched with the loudness above it.
std::string reductionChart(const VisualReport& r, int k)
{
    const GainTrace& trace = r.gainTraces[k];
    Chart c;
    // The proposal number keeps the ids, and the clip paths derived from them, distinct between
    // the reduction charts of one page.
    c.id = "plot-reduction-" + std::to_string(k);
    c.height = 200;
    c.x = timeAxis(r.durationSeconds);
    float worst = 0.0f;
    for (float v : trace.limiterDb)
        worst = std::max(worst, v);
    for (float v : trace.clipDb)
        worst = std::max(worst, v);
    // The half dB above 0 keeps a curve without reduction off the frame's edge; the ticks still
    // stop at 0.
    c.y.maximum = 0.5;
    // Shows at least 3 dB, so slight reductions look slight; a worst value of 4.2 extends the axis
    // to -6.
    c.y.minimum = -std::max(3.0, std::ceil(static_cast<double>(worst) / 3.0) * 3.0);
    c.y.ticks = niceTicks(c.y.minimum, 0.0, 4);
    c.y.label = "dB";
    // The block times are divided by the sample rate, so a trace without one leaves the chart
    // empty instead.
    if (trace.sampleRate > 0 && trace.framesPerBlock > 0) {
        c.series.push_back(reductionSeries(std::string(proposalName(k)) + ": limitador", kLimiterColour, trace,
                                           trace.limiterDb));
        c.series.push_back(reductionSeries(std::string(proposalName(k)) + ": recorte suave", kClipperColour, trace,
                                           trace.clipDb));
    }
    return renderChartSvg(c);
}

} // namespace

namespace {

// The delivered files, what the streaming codecs make of them, and the services' gains.
std::string deliveryHtml(const VisualReport& r, const Delivery& d)
{
    // Writes the delivery table, then the codec table if the codecs were checked, then the table
    // of service gains. Loudness and peak come from the report's figures, so they agree with the
    // main table.
    std::string h = "<h2>Entrega</h2>\n<table id=\"delivery\">\n<tr><th>Master</th><th>Formato</th><th>Sonoridad<br>LUFS</th>"
                    "<th>Pico rec.<br>dBFS</th><th>Bajado tras<br>convertir dB</th></tr>\n";
    for (int k = 0; k < kProposalCount; ++k) {
        const WrittenMaster& w = d.written[k];
        // Written masters and codec results are indexed by proposal, the figures by signal, hence
        // the k + 1.
        const SignalFigures& f = r.figures[k + 1];
        h += "<tr><td class=\"name\"><span class=\"swatch\" style=\"background:" + std::string(kProposalColours[k])
             + "\"></span>" + escapeHtml(f.name) + "</td><td>" + escapeHtml(describeOutput(d.format, w.sampleRate, w.ditherUsed))
             + "</td><td>" + levelText(f.integratedLufs) + "</td><td>" + levelText(f.truePeakDb) + "</td><td>"
             + formatFixed(w.trimDb, 2) + "</td></tr>\n";
    }
    h += "</table>\n";

    if (d.codecsChecked) {
        h += "<h2>Codecs de streaming</h2>\n<table id=\"codecs\">\n<tr><th>Master</th><th>Codec</th><th>Codificador</th>"
             "<th>Pico rec. tras<br>decodificar dBTP</th><th>Muestras<br>sobre el techo</th><th>Estado</th></tr>\n";
        for (int k = 0; k < kProposalCount; ++k)
            for (const CodecResult& c : d.codecs[k]) {
                h += "<tr><td class=\"name\">" + escapeHtml(r.figures[k + 1].name) + "</td><td>" + escapeHtml(c.codec)
                     + "</td><td>" + escapeHtml(c.encoder) + "</td>";
                // A codec that was not checked has no numbers to show; two dashes and the status
                // fill the same three cells as a result would.
                if (!c.checked)
                    h += "<td>-</td><td>-</td><td class=\"fail\">no comprobado</td></tr>\n";
                else
                    h += "<td>" + formatFixed(c.truePeakDb, 1) + "</td><td>" + std::to_string(c.overs) + "</td>"
                         + (c.overCeiling ? "<td class=\"fail\">supera el techo</td>" : "<td class=\"ok\">bajo el techo</td>")
                         + "</tr>\n";
            }
        h += "</table>\n<p class=\"note\">Cada master codificado en memoria y decodificado de nuevo; pico reconstruido "
             "con el mismo estimador que el resto del informe. Techo " + formatFixed(r.ceilingDb, 1) + " dBTP.</p>\n";
    }

    h += "<h2>Normalizacion en streaming</h2>\n<table id=\"streaming\">\n<tr><th>Servicio</th><th>Referencia<br>LUFS</th>";
    for (int k = 0; k < kProposalCount; ++k)
        h += "<th>" + escapeHtml(r.figures[k + 1].name) + "<br>dB</th>";
    h += "</tr>\n";
    for (const StreamingService& s : streamingServices()) {
        h += "<tr><td class=\"name\">" + escapeHtml(s.name) + "</td><td>" + formatFixed(s.referenceLufs, 0) + "</td>";
        for (int k = 0; k < kProposalCount; ++k) {
            const SignalFigures& f = r.figures[k + 1];
            // The gain follows from the master's integrated loudness and its peak; heldByPeak
            // marks the cases where the peak limited it, which the note under the table explains.
            const PlaybackGain g = playbackGain(s, f.integratedLufs, f.truePeakDb);
            h += "<td>" + formatFixed(g.gainDb, 1, true) + (g.heldByPeak ? " (pico)" : "") + "</td>";
        }
        h += "</tr>\n";
    }
    h += "</table>\n<p class=\"note\">Ganancia que aplicaria cada servicio al reproducir el master: positiva, lo "
         "sube; negativa, lo baja. (pico): Spotify solo sube un master hasta dejar 1 dB de pico reconstruido.</p>\n";
    return h;
}

} // namespace

// Joins the sections into the finished page and measures nothing itself, so the report must be
// filled in first. Text that comes from outside, such as the title and the report text, is escaped
// where it enters the page.
std::string visualReportHtml(const VisualReport& r)
{
    // The title goes in unescaped because htmlPageStart escapes it; the visible heading below does
    // not pass through there and escapes its own copy.
    std::string h = htmlPageStart("Kelvora Master - informe visual - " + r.title);
    h += "<h1>Kelvora Master: informe visual</h1>\n";
    h += "<p class=\"sub\">Mezcla: <b>" + escapeHtml(r.title) + "</b> | " + std::to_string(r.sampleRate) + " Hz | "
         + timeLabel(r.durationSeconds) + " | Techo " + formatFixed(r.ceilingDb, 1) + " dBFS | Recomendada: <b>"
         + proposalName(r.recommended) + "</b></p>\n";

    h += "<h2>Cifras</h2>\n";
    h += figuresTable(r);
    h += "<p class=\"correction\" id=\"tone-correction\">" + toneCorrectionHtml(r) + "</p>\n";
    // The explanation of the mark appears only if at least one of the four bands carries it.
    if (std::find(r.correctionAtLimit.begin(), r.correctionAtLimit.end(), true) != r.correctionAtLimit.end())
        h += "<p class=\"note\">Marcada: banda en el limite de la correccion (2.5 dB; 1.5 dB en una fuente densa); "
             "el objetivo pedia mas.</p>\n";
    h += "<p class=\"note\">Sonoridad: integrada (BS.1770). Pico rec.: pico reconstruido estimado (sobremuestreo "
         "x4). Rango: rango de sonoridad. Correl.: correlacion entre canales. Comprobaciones: Pico, bajo el techo; "
         "Nivel, sonoridad a menos de 1 LU del objetivo aplicado; Dinamica, limitador hasta 6 dB, recorte suave "
         "hasta 4 dB, cresta de al menos 6 dB y no mas de 5 dB menos que la mezcla; Estereo, correlacion no "
         "negativa.</p>\n";

    h += "<h2>Sonoridad a corto plazo (ventanas de 3 s)</h2>\n";
    h += shortTermChart(r);
    h += "<p class=\"note\">Cada punto mide los 3 s anteriores, cada 0.1 s. La linea discontinua es el objetivo de "
         "EQUILIBRAR; CONSERVAR apunta 1.5 LU por debajo e IMPACTAR 1.5 LU por encima.</p>\n";

    h += "<h2>Espectro a largo plazo a igual sonoridad</h2>\n";
    h += spectrumChart(r);
    h += "<p class=\"note\">Energia media por banda de 1/3 de octava de los dos canales, con cada master llevado a "
         "la sonoridad integrada de la mezcla.</p>\n";
    h += "<h2>Diferencia de espectro con la mezcla</h2>\n";
    h += differenceChart(r);
    h += "<p class=\"note\">Por encima de 0 dB el master tiene mas energia que la mezcla en esa banda, a igual "
         "sonoridad. Discontinuas: la respuesta del ecualizador tonal de cada propuesta (la correccion tonal "
         "escalada por Acercar al perfil y el estilo, mas graves, tono y aire), llevada a la sonoridad de la "
         "mezcla: lo pedido frente a lo obtenido.</p>\n";

    h += "<h2>Reduccion de ganancia del limitador y del recorte suave</h2>\n";
    // One chart per proposal, as the limiter and clipper curves of all of them in one plot would
    // cover each other.
    for (int k = 0; k < kProposalCount; ++k)
        h += reductionChart(r, k);
    h += "<p class=\"note\">Mayor reduccion de cada bloque del render final (antes del ajuste al techo de pico "
         "reconstruido, que es una ganancia fija).</p>\n";

    // A report built without delivery data skips the delivery, codec and streaming tables as a
    // whole.
    if (r.delivery.has_value())
        h += deliveryHtml(r, *r.delivery);

    // The pre element keeps the text's own line breaks and column spacing; escaping leaves both
    // untouched.
    h += "<h2>Informe completo</h2>\n<pre id=\"report-text\">" + escapeHtml(r.reportText) + "</pre>\n";
    h += htmlPageEnd();
    return h;
}

} // namespace kelvora
