#pragma once
// The visual report of one `kelvora master` run: the numbers behind its plots, measured from
// the mix and the three masters, and the self-contained HTML page that shows them (inline SVG
// and CSS, no script, nothing fetched). Levels in LUFS/dB, ranges in LU, times in seconds.
#include "BandSpectrum.hpp"
#include "Delivery.hpp"
#include "GainTrace.hpp"
#include "LoudnessHistory.hpp"
#include "Proposal.hpp"
#include "SvgChart.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {

constexpr int kReportSignals = kProposalCount + 1; // the mix, then the three masters

// One row of the figures table.
struct SignalFigures {
    std::string name;             // "MEZCLA", "CONSERVAR", "EQUILIBRAR", "IMPACTAR"
    float integratedLufs = -90.0f;
    float truePeakDb = -90.0f;    // estimated, dBFS
    float loudnessRangeLu = 0.0f;
    float crestDb = 0.0f;
    double correlation = 0.0;
    bool isMaster = false;        // the remaining members are for masters only
    float targetLufs = 0.0f;      // the target applied to this master
    MasterChecks checks;
};

struct VisualReport {
    std::string title;                                   // the mix's file name
    uint32_t sampleRate = 0;
    double durationSeconds = 0.0;
    float ceilingDb = 0.0f;
    float targetLufs = 0.0f;                             // the line on the loudness plot (EQUILIBRAR's target)
    int recommended = 0;                                 // proposal index
    std::array<SignalFigures, kReportSignals> figures;
    std::array<ShortTermLoudness, kReportSignals> shortTerm;
    std::array<BandSpectrum, kReportSignals> spectrum;
    std::array<std::vector<double>, kReportSignals> matchedDb;      // band levels moved to the mix's loudness
    std::array<std::vector<double>, kProposalCount> differenceDb;   // each master's matched levels minus the mix's
    float toneCorrectionDb[4] = {0.0f, 0.0f, 0.0f, 0.0f};          // the profile's band corrections
    std::array<bool, 4> correctionAtLimit = {};                      // band held at its limit
    // The tone EQ's response for each proposal (its corrections scaled by amount and style,
    // plus the manual bass, tone and air), at toneEqHz, moved to the mix's loudness like the
    // masters: what the chain was asked to change, to set against what changed.
    std::vector<double> toneEqHz;
    std::array<std::vector<double>, kProposalCount> toneEqDb;
    std::array<GainTrace, kProposalCount> gainTraces;
    std::string reportText;
    std::optional<Delivery> delivery;                    // the job's delivery section, when there is one
};

// The series one signal's plots are drawn from.
struct SignalSeries {
    ShortTermLoudness shortTerm;
    BandSpectrum spectrum;
    float truePeakDb = -90.0f; // estimated, dBFS; measured only where asked (the mix)
};

// Measures a signal as it streams by: every frame once, in order, in pieces of any size.
class SignalSeriesMeter {
public:
    SignalSeriesMeter(uint32_t sampleRate, uint64_t frames, bool truePeak);
    ~SignalSeriesMeter();
    void push(const float* interleaved, std::size_t frames);
    SignalSeries finish();

private:
    std::unique_ptr<ShortTermMeter> shortTerm;
    std::unique_ptr<BandSpectrumMeter> spectrum;
    std::unique_ptr<TruePeakScanner> peak;
};

// One signal read from any source; a set `cancel` throws "Trabajo cancelado.".
SignalSeries measureSignalSeries(const AudioSource& source, bool truePeak, const CancelFlag* cancel = nullptr);

// The report from the four signals' series (the mix, then the three masters in order).
VisualReport buildVisualReport(const std::array<Proposal, kProposalCount>& proposals, int recommended,
                               const std::string& title, const std::string& reportText,
                               std::array<SignalSeries, kReportSignals> series);

// The same, measuring the mix (the proposals' shared source, in memory) and the three
// masters. `parallel` measures the four signals on four threads; the result is the same.
// Once `cancel` (if given) is set, the measuring stops soon and OfflineError "Trabajo
// cancelado." is thrown.
VisualReport buildVisualReport(const std::array<Proposal, kProposalCount>& proposals, int recommended,
                               const std::string& title, const std::string& reportText, bool parallel = true,
                               const CancelFlag* cancel = nullptr);

// The whole page.
std::string visualReportHtml(const VisualReport& report);

// Response in dB of the tone EQ that `settings` and `profile` make, at `frequencies`, shifted so
// that it leaves the loudness of a signal with the band spectrum `mix` unchanged (K-weighted
// energy over the bands, as BS.1770 weighs it). Settings are taken as a render takes them:
// clamped to their ranges, a non-finite one at its default.
std::vector<double> toneEqCurveDb(const ChainSettings& settings, const ChannelProfile& profile,
                                  const BandSpectrum& mix, double sampleRate, const std::vector<double>& frequencies);

// The correction line of the figures, as in the text report, with each band held at its limit
// marked.
std::string toneCorrectionHtml(const VisualReport& report);

// Shared by the report pages: colours of the mix and of each proposal's curves.
extern const char* const kMixColour;
extern const char* const kProposalColours[kProposalCount];
extern const char* const kTargetColour;
extern const char* const kLimiterColour;
extern const char* const kClipperColour;

// The page's head and style, up to and including <body>, and its end.
std::string htmlPageStart(const std::string& title);
std::string htmlPageEnd();

// Time ticks about every sixth of `seconds`, labelled m:ss.
ChartAxis timeAxis(double seconds);

} // namespace kelvora
