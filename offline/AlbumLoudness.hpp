#pragma once
// Mastering a record: the tracks keep their relative loudness. The loudest mix's master lands
// at the target; each other master lands as far below it as its mix lay below the loudest
// mix, exactly up to 6 LU, then by half of every further LU, and never more than 12 LU below
// (reached by mixes 18 LU or more under the loudest). The rule never reorders tracks, and it
// keeps a stray very quiet mix (an export at the wrong level) from becoming a very quiet
// master. Each master is rendered aiming kAlbumRenderMarginLu above its level and then
// trimmed by a plain gain to land exactly: the render stops within 0.3 LU of its aim, so the
// trim is a cut, which the ceiling never stops (a gain up stops at the true-peak ceiling).
#include "MixAnalysis.hpp"
#include "Proposal.hpp"

namespace kelvora {

constexpr float kAlbumExactSpanLu = 6.0f;    // differences kept as they are up to here
constexpr float kAlbumFurtherShare = 0.5f;   // share kept of every LU beyond it
constexpr float kAlbumLargestOffsetLu = 12.0f;
constexpr float kAlbumRenderMarginLu = 0.3f;

// How many LU below the album's loudest master a track lands whose mix lay `belowLoudestLu`
// (>= 0) under the loudest mix.
float albumOffsetLu(float belowLoudestLu) noexcept;

// Moves a finished master by a plain gain toward `aimLufs`: down as far as needed, up only
// until its estimated true peak reaches the ceiling. Measures it again, sets the applied
// target to `aimLufs` and the comparison gain to the new loudness, and adds a note when the
// ceiling stopped it more than 0.5 LU short. Returns the gain applied, dB.
float trimToLoudness(Proposal& proposal, float aimLufs, const CancelFlag& cancel, ProgressValue& progress);

} // namespace kelvora
