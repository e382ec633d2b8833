#include "AlbumLoudness.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

float albumOffsetLu(float belowLoudestLu) noexcept
{
    const float d = std::max(belowLoudestLu, 0.0f);
    const float offset = d <= kAlbumExactSpanLu ? d : kAlbumExactSpanLu + kAlbumFurtherShare * (d - kAlbumExactSpanLu);
    return std::min(offset, kAlbumLargestOffsetLu);
}

float trimToLoudness(Proposal& p, float aimLufs, const CancelFlag& cancel, ProgressValue& progress)
{
    const float headroomDb = p.ceilingDb - p.truePeakDb;
    const float gainDb = std::min(aimLufs - p.masterReading.integratedLufs, std::max(headroomDb, 0.0f));
    if (gainDb != 0.0f) {
        const double gain = std::pow(10.0, static_cast<double>(gainDb) / 20.0);
        scaleMaster(p, gain);
        p.masterReading = measureSource(masterSource(p), cancel, progress, 0.0f, 100.0f);
        // A plain gain moves the true peak by the same amount; estimated again it could only
        // differ by the rounding of the scaled samples.
        p.truePeakDb += gainDb;
    }
    p.targetLufs = aimLufs;
    p.compareGain = static_cast<float>(std::pow(
        10.0, std::clamp(p.masterReading.integratedLufs - p.sourceReading.integratedLufs, -24.0f, 24.0f) / 20.0));
    if (aimLufs - p.masterReading.integratedLufs > 0.5f)
        p.notes += "Album: el techo impide llegar al nivel del album. ";
    return gainDb;
}

} // namespace kelvora
