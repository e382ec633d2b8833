#pragma once
// Texts the editor builds for display: printf-style numbers with "." as decimal point in any
// locale, shortened path lines, the wrapped report and the parsed info text.
// Lengths are counted in bytes of UTF-8 text.
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

// Part of a path after its last '/' or '\\', or the whole path.
std::string baseName(const std::string& path);

// The text itself when it has at most `limit` bytes, else its first `keep` bytes
// and "...". A cut never splits a multi-byte character: it moves back to its start.
std::string ellipsize(const std::string& text, std::size_t limit, std::size_t keep);

std::string formatKnobValue(uint32_t param, float value);
std::string formatMeterCaption(const char* caption, float peakDb, float loudnessLufs);
std::string formatLimiterValue(float reductionDb);
std::string formatReductionLine(float lowDb, float harshDb, float clipDb, float correlation);
std::string formatPositionLine(float positionPercent, float durationSeconds, bool dirty);
std::string formatAnalysisLine(float progressPercent);
// "%.8f" of a seek fraction.
std::string formatSeekFraction(double fraction);

const char* proposalLabel(int index) noexcept;     // "CONSERVAR", "EQUILIBRAR", "IMPACTAR"
const char* genreLabel(float genreValue) noexcept; // by the integer part, limited to 0..5

std::string mixNameLine(const std::string& sourcePath);
std::string referenceLine(const std::string& referencePath);
std::string bottomHintLine(const std::string& statusText, const std::string& infoText);

// Report lines as the overlay shows them: split at line feeds, then every piece
// of 112 bytes or more broken at its last space within the first 112 bytes, or
// cut at 111 bytes when there is none.
constexpr std::size_t kReportBreakWindow = 112;
constexpr std::size_t kReportHardCut = 111;
std::vector<std::string> wrapReport(const std::string& text);

// The items of the DSP object's info text the editor uses. `itemCount` tells how
// many of the nine leading numbers were read; `hasMessage` whether all nine were,
// so the message (the rest of that line) is known.
struct InfoItems {
    int itemCount = 0;
    int profileValid = 0;
    int recommendedProposal = 0;
    int masterVerified = 0;
    bool hasMessage = false;
    std::string message;
};

InfoItems parseInfo(const std::string& text);

} // namespace kelvora
