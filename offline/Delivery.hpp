#pragma once
// What the tool reports about delivering the three masters: the format each was written in
// (and any gain the ceiling took back after conversion), what three streaming codecs make
// of each, and the gain each major streaming service would apply when it plays it. Levels in
// dB/LUFS. The services' figures come from data/streaming-services.tsv, read at build time.
#include "MasterOutput.hpp"
#include "Proposal.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora {

constexpr int kCheckedCodecs = 3;

struct CodecResult {
    std::string codec;         // "AAC 256k", "MP3 320k", "Opus 160k"
    std::string encoder;       // the encoder used and its version, e.g. "LAME 3.100"
    bool checked = false;      // false: no such encoder here, nothing was measured
    float truePeakDb = -90.0f; // of the decoded signal
    std::uint64_t overs = 0;   // decoded samples above the ceiling
    bool overCeiling = false;  // true peak above the ceiling
};

using CodecResults = std::array<CodecResult, kCheckedCodecs>;

// The ceiling (dBTP, to 0.1 dB) that would keep every checked codec under `ceilingDb`, given
// results measured at `ceilingDb`; `ceilingDb` itself when none went over.
float ceilingClearingCodecs(const CodecResults& results, float ceilingDb) noexcept;

struct StreamingService {
    enum class Raise : std::uint8_t { Yes, No, UnderPeak };
    std::string name;
    float referenceLufs = -14.0f;
    Raise raise = Raise::Yes;
    std::string source;
};

// The services of the data file, in its order.
const std::vector<StreamingService>& streamingServices();

// Parses the data file's text (tab-separated rows, '#' comments); throws
// std::invalid_argument on a malformed row.
std::vector<StreamingService> parseStreamingServices(const std::string& text);

struct PlaybackGain {
    float gainDb = 0.0f;
    bool heldByPeak = false; // a raise stopped by the true-peak rule
};

// The gain a service applies to a master of this loudness and true peak: to its reference
// level, but never up where it does not raise quiet masters, and up only until the true peak
// reaches -1 dBTP where that is its rule.
PlaybackGain playbackGain(const StreamingService& service, float masterLufs, float masterTruePeakDb) noexcept;

struct Delivery {
    OutputFormat format;
    std::array<WrittenMaster, kProposalCount> written{};
    bool codecsChecked = false;
    std::array<CodecResults, kProposalCount> codecs{};
};

// Adds to the proposal's notes (so its verification says it) which codecs went over its
// ceiling and the ceiling that would clear them.
void noteCodecOvers(Proposal& proposal, const CodecResults& results);

// The report's delivery section: the format, each codec row, the services' gains.
std::string deliveryText(const Delivery& delivery, const std::array<Proposal, kProposalCount>& proposals);

} // namespace kelvora
