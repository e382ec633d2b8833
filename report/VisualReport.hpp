#pragma once
// The visual report of one `kelvora master` run: the numbers behind its plots, measured from
// the mix and the three masters, and the self-contained HTML page that shows them (inline SVG
// and CSS, no script, nothing fetched). Levels in LUFS/dB, ranges in LU, times in seconds.
#include "BandSpectrum.hpp"
#include "GainTrace.hpp"
#include "LoudnessHistory.hpp"
#include "Proposal.hpp"
#include "SvgChart.hpp"

#include <array>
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
    std::array<GainTrace, kProposalCount> gainTraces;
    std::string reportText;
};

// Measures the mix (the proposals' shared source) and the three masters. `parallel` measures
// the four signals on four threads; the result is the same. Once `cancel` (if given) is set,
// the measuring stops soon and OfflineError "Trabajo cancelado." is thrown.
VisualReport buildVisualReport(const std::array<Proposal, kProposalCount>& proposals, int recommended,
                               const std::string& title, const std::string& reportText, bool parallel = true,
                               const CancelFlag* cancel = nullptr);

// The whole page.
std::string visualReportHtml(const VisualReport& report);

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
