#include "MasterChain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora {

namespace {
inline float sanitise(float x) noexcept
{
    return std::isfinite(x) ? std::clamp(x, -32.0f, 32.0f) : 0.0f;
}

inline float dbToGain(float db) noexcept
{
    return static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
}
} // namespace

void MasterChain::prepare(double rate) noexcept
{
    const double fs = std::min(std::max(rate, 16000.0), 192000.0);
    sampleRate = fs;
    lookAheadSamples = static_cast<uint32_t>(std::round(0.005 * fs));

    coefficientCounter = 0;
    framePosition = 0;
    for (auto& frame : dryRing)
        frame[0] = frame[1] = 0.0f;
    limiter.prepare(fs, lookAheadSamples);
    clipper.prepare();

    dynamicTone.prepare(fs);
    glue.prepare(fs);
    sideLow.reset();
    sideLow.c = onePoleFromCutoff(110.0, fs);
    avgLR = avgLL = avgRR = 0.0;
    dcState[0] = dcState[1] = 0.0f;
    trimDb = 0.0f;
    compareMatchGain = 1.0f;
    autoLevelOffsetDb = 0.0f;
    autoLevelSettled = 0;

    toneEq.reset();
    dynamicEq.reset();
    mixState = 0.0f;
    compareState = 0.0f;

    settingsTarget = ChainSettings();
    settingsCurrent = ChainSettings();

    inputMeter.reset(fs);
    outputMeter.reset(fs);

    settingsCoeff = static_cast<float>(onePoleFromTime(0.02, fs));
    mixCoeff = static_cast<float>(onePoleFromTime(0.005, fs));
    compareCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    averageCoeff = onePoleFromTime(0.25, fs);

    cachedInputDb = 0.0f;
    inputGain = 1.0f;
    cachedGainDb = 0.0f;
    trimGain = 1.0f;
    cachedCeilingDb = settingsCurrent[kCeiling];
    ceilingGain = dbToGain(cachedCeilingDb);
    for (double& g : designedGainDb)
        g = std::numeric_limits<double>::quiet_NaN(); // never equal: the first update designs all

    updateCoefficients();
}

void MasterChain::updateCoefficients() noexcept
{
    const ChainSettings& s = settingsCurrent;
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    if (profile.valid) {
        const double strength = (0.65 + 0.35 * static_cast<double>(s[kStyle])) * static_cast<double>(s[kAmount]) * 0.01;
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<double>(profile.bandCorrectionDb[k]) * strength;
    }
    const double fs = sampleRate;
    const double bass = s[kBass], tone = s[kTone], air = s[kAir];
    const double gains[kDesignCount] = {
        bass + p[0], p[1], tone + p[2], air + 0.4 * tone + p[3],
        -static_cast<double>(dynamicTone.lowReductionDb), -static_cast<double>(dynamicTone.harshReductionDb),
    };
    // A design is a function of its gain alone here (fs is fixed between prepares), so an
    // unchanged gain keeps its coefficients.
    Biquad d;
    for (int k = 0; k < kDesignCount; ++k) {
        if (gains[k] == designedGainDb[k])
            continue;
        designedGainDb[k] = gains[k];
        switch (k) {
        case 0: designLowShelf(d, fs, 140.0, kSqrt2, gains[k]); toneEq.lowShelf.setCoefficients(d); break;
        case 1: designPeak(d, fs, 380.0, 1.3, gains[k]); toneEq.lowMidPeak.setCoefficients(d); break;
        case 2: designPeak(d, fs, 1900.0, 1.4, gains[k]); toneEq.presencePeak.setCoefficients(d); break;
        case 3: designHighShelf(d, fs, 6500.0, kSqrt2, gains[k]); toneEq.highShelf.setCoefficients(d); break;
        case 4: designLowShelf(d, fs, 150.0, kSqrt2, gains[k]); dynamicEq.lowShelf.setCoefficients(d); break;
        case 5: designPeak(d, fs, 3800.0, 1.4, gains[k]); dynamicEq.harshPeak.setCoefficients(d); break;
        }
    }
}

double MasterChain::correlation() const noexcept
{
    return avgLR / std::sqrt(std::max(avgLL * avgRR, 1e-30));
}

void MasterChain::process(const float* const* inputs, float* const* outputs, uint32_t frames, uint32_t channelCount) noexcept
{
    const double fs = sampleRate;
    const ChainSettings& target = settingsTarget;

    // The compare gain is frozen while the comparison is heard.
    if (target[kCompare] < 0.5f && profile.valid) {
        const LoudnessReading in = inputMeter.read();
        if (static_cast<double>(in.frames) > 3.0 * fs && in.integratedLufs > -65.0f) {
            const LoudnessReading out = outputMeter.read();
            if (out.integratedLufs > -65.0f)
                compareMatchGain = dbToGain(std::clamp(out.integratedLufs - in.integratedLufs, -24.0f, 24.0f));
        }
    }

    if (autoLevelSettled == 0 && profile.valid && target[kCompare] < 0.5f && target[kBypass] < 0.5f) {
        const LoudnessReading out = outputMeter.read();
        if (static_cast<double>(out.frames) > 6.0 * fs && out.integratedLufs > -65.0f) {
            autoLevelOffsetDb = std::clamp((target[kStyle] - 1.0f) * 1.5f + target[kTarget] - out.integratedLufs, -3.0f, 3.0f);
            autoLevelSettled = 1;
        }
    }

    if (frames == 0 || channelCount == 0)
        return;
    // Runs of at most 64 frames that start at a coefficient update, so the filters stay
    // fixed inside a run and each stage can sweep the whole run before the next one starts.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t untilUpdate = kCoefficientInterval - coefficientCounter % kCoefficientInterval;
        const uint32_t count = std::min(frames - done, untilUpdate);
        processRun(inputs, outputs, done, count, channelCount);
        done += count;
    }
}

// One run of frames, stage by stage. Every frame sees exactly the values it would see if
// the frames were processed one at a time: the only state that flows backwards in the
// chain (the dynamic cuts into the filter coefficients) changes only at a run's start.
void MasterChain::processRun(const float* const* inputs, float* const* outputs, uint32_t offset, uint32_t count,
                             uint32_t channelCount) noexcept
{
    const ChainSettings& target = settingsTarget;
    ChainSettings& current = settingsCurrent;
    const float k20 = settingsCoeff;
    const bool stereo = channelCount >= 2;
    const uint32_t meterChannels = stereo ? 2u : 1u;
    RunScratch& r = scratch;

    // Settings glide, coefficient update, input sanitising and metering, DC and input gain.
    const float dcL = profile.valid ? profile.dcOffset[0] : 0.0f;
    const float dcR = profile.valid ? profile.dcOffset[1] : 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t s = 0; s < kChainSettingCount; ++s)
            current[s] += (target[s] - current[s]) * k20;
        if (coefficientCounter % kCoefficientInterval == 0)
            updateCoefficients();
        ++coefficientCounter;
        for (uint32_t s = 0; s < kRunSettingCount; ++s)
            r.settings[s][i] = current[kRunSettings[s]];

        const float inL = sanitise(inputs[0][offset + i]);
        const float inR = stereo ? sanitise(inputs[1][offset + i]) : inL;
        inputPeak = std::max(inputPeak, std::max(std::fabs(inL), std::fabs(inR)));
        inputMeter.push(meterChannels, inL, inR);
        float* dry = dryRing[(framePosition + i) & kRingMask];
        dry[0] = inL;
        dry[1] = inR;

        if (current[kInput] != cachedInputDb) {
            cachedInputDb = current[kInput];
            inputGain = dbToGain(cachedInputDb);
        }
        dcState[0] += (dcL - dcState[0]) * k20;
        dcState[1] += (dcR - dcState[1]) * k20;
        r.left[i] = (inL - dcState[0]) * inputGain;
        r.right[i] = (inR - dcState[1]) * inputGain;
    }

    // Tone, dynamic tone control, dynamic cuts.
    for (uint32_t i = 0; i < count; ++i)
        toneEq.process(r.left[i], r.right[i]);
    dynamicTone.processRun(r.left, r.right, r.settings[kRunLowControl], r.settings[kRunHarshControl], count);
    for (uint32_t i = 0; i < count; ++i)
        dynamicEq.process(r.left[i], r.right[i]);

    // Stereo width; bass_mono removes the side signal below about 110 Hz.
    for (uint32_t i = 0; i < count; ++i) {
        const float eL = r.left[i], eR = r.right[i];
        const float mid = (eL + eR) * 0.5f;
        const float side = (eL - eR) * 0.5f;
        const float sideLowValue = static_cast<float>(sideLow.process(side));
        const float sideOut = r.settings[kRunWidth][i] * 0.01f * (side - r.settings[kRunBassMono][i] * sideLowValue);
        r.left[i] = mid + sideOut;
        r.right[i] = mid - sideOut;
    }

    // Glue, then the loudness trim towards the goal (1.5 dB lower or higher for styles 0, 2).
    const double referenceDb = profile.valid ? static_cast<double>(profile.glueReferenceDb) : -16.0;
    glue.processRun(r.left, r.right, r.settings[kRunStyle], r.settings[kRunGlue], r.settings[kRunPunch], referenceDb, count,
                    r.gain, r.envelope);
    for (uint32_t i = 0; i < count; ++i) {
        float trimTarget = 0.0f;
        if (profile.valid)
            trimTarget = std::clamp((r.settings[kRunStyle][i] - 1.0f) * 1.5f + r.settings[kRunTarget][i] -
                                        profile.measuredLufs + autoLevelOffsetDb,
                                    -18.0f, 16.0f);
        trimDb += (trimTarget - trimDb) * k20;
        const float gainDb = trimDb + r.settings[kRunOutput][i];
        if (gainDb != cachedGainDb) {
            cachedGainDb = gainDb;
            trimGain = dbToGain(gainDb);
        }
        const float G = trimGain * r.gain[i];
        r.left[i] *= G;
        r.right[i] *= G;
    }

    // Clipper and limiter at the ceiling.
    for (uint32_t i = 0; i < count; ++i) {
        const float ceilingDb = r.settings[kRunCeiling][i];
        if (ceilingDb != cachedCeilingDb) {
            cachedCeilingDb = ceilingDb;
            ceilingGain = dbToGain(cachedCeilingDb);
        }
        r.ceiling[i] = ceilingGain;
    }
    const OversampledClipper::RunSettings clipSettings = {r.ceiling, r.settings[kRunStyle], r.settings[kRunMaximize],
                                                          r.settings[kRunCharacter]};
    clipper.processRun(r.left, r.right, count, clipSettings);
    for (uint32_t i = 0; i < count; ++i) {
        float wL, wR;
        r.gain[i] = limiter.process(framePosition + i, r.left[i], r.right[i], r.ceiling[i], r.envelope[i], wL, wR);
        r.left[i] = wL;
        r.right[i] = wR;
    }

    // Crossfades to the delayed dry signal (bypass) and to the matched dry signal (compare),
    // mono, meters and output.
    const float wetTarget = target[kBypass] < 0.5f ? 1.0f : 0.0f;
    const float compareTarget = target[kCompare] > 0.5f ? 1.0f : 0.0f;
    const float mg = profile.valid ? compareMatchGain : 1.0f;
    const bool mono = target[kMono] > 0.5f;
    const uint32_t wetDelay = lookAheadSamples + OversampledClipper::kDelaySamples;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t n = framePosition;
        mixState += (wetTarget - mixState) * mixCoeff;
        if (std::fabs(wetTarget - mixState) < 1e-4f)
            mixState = wetTarget;
        compareState += (compareTarget - compareState) * compareCoeff;

        float dryL = 0.0f, dryR = 0.0f;
        if (n >= wetDelay) {
            const float* delayed = dryRing[(n - wetDelay) & kRingMask];
            dryL = delayed[0];
            dryR = delayed[1];
        }
        const float limiterGain = r.gain[i];
        float oL = dryL + mixState * ((mg * dryL * compareState + r.left[i] * limiterGain * (1.0f - compareState)) - dryL);
        float oR = dryR + mixState * ((mg * dryR * compareState + r.right[i] * limiterGain * (1.0f - compareState)) - dryR);
        if (!std::isfinite(oL))
            oL = 0.0f;
        if (!std::isfinite(oR))
            oR = 0.0f;
        if (mono)
            oL = oR = (oL + oR) * 0.5f;

        avgLR += (static_cast<double>(oL * oR) - avgLR) * averageCoeff;
        avgLL += (static_cast<double>(oL * oL) - avgLL) * averageCoeff;
        avgRR += (static_cast<double>(oR * oR) - avgRR) * averageCoeff;

        outputMeter.push(meterChannels, oL, oR);

        if (stereo) {
            outputs[0][offset + i] = oL;
            outputs[1][offset + i] = oR;
            outputPeak = std::max(outputPeak, std::max(std::fabs(oL), std::fabs(oR)));
        } else {
            const float o = (oL + oR) * 0.5f;
            outputs[0][offset + i] = o;
            outputPeak = std::max(outputPeak, std::fabs(o));
        }
        framePosition = n + 1;
    }
}

} // namespace kelvora
