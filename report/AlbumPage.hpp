#pragma once
// The album page of `kelvora master --album`: every track's loudness, mix and masters, against
// the level the album rule gave it, as a self-contained HTML page like the visual report.
#include "Proposal.hpp"

#include <array>
#include <string>
#include <vector>

namespace kelvora {

struct AlbumTrack {
    std::string name;                               // the mix's file name
    bool measured = false;                          // the mix could be read and measured
    bool mastered = false;                          // its masters were written
    std::string error;                              // why not, when not
    float mixLufs = -90.0f;
    float belowLoudestLu = 0.0f;                    // the mix's distance to the loudest mix
    float offsetLu = 0.0f;                          // the rule's distance to the album level
    std::array<float, kProposalCount> aimLufs{};    // per proposal
    std::array<float, kProposalCount> masterLufs{};
    std::array<float, kProposalCount> truePeakDb{};
    int recommended = 0;
};

struct AlbumSummary {
    float targetLufs = 0.0f;                        // the `target` setting
    float ceilingDb = 0.0f;
    std::array<float, kProposalCount> levelLufs{};  // the album level of each proposal (its loudest track's aim)
    bool haveLevels = false;                        // false when no track was mastered
    std::vector<AlbumTrack> tracks;                 // in the order given
};

std::string albumPageHtml(const AlbumSummary& album);

} // namespace kelvora
