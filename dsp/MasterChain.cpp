#include "MasterChain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora {

namespace {
// The six filter designs: the tone EQ's four bands (140 Hz low shelf, 380 and 1900 Hz peaks,
// 6500 Hz high shelf), then the dynamic low shelf and harshness peak.
constexpr double kDesignFrequencyHz[MasterChain::kDesignCount] = {140.0, 380.0, 1900.0, 6500.0, 150.0, 3800.0};

// Design k at `angle` with `gainDb`.
void designStage(int k, Biquad& d, const DesignAngle& angle, double gainDb) noexcept
{
    switch (k) {
    case 0: case 4: designLowShelf(d, angle, kSqrt2, gainDb); break;
    case 1: designPeak(d, angle, 1.3, gainDb); break;
    case 2: case 5: designPeak(d, angle, 1.4, gainDb); break;
    case 3: designHighShelf(d, angle, kSqrt2, gainDb); break;
    }
}

// Non-finite and subnormal values become 0, the rest is clamped to +-32.
inline float sanitise(float x) noexcept
{
    if (!std::isfinite(x) || std::fabs(x) < std::numeric_limits<float>::min())
        return 0.0f;
    return std::clamp(x, -32.0f, 32.0f);
}

// A subnormal output value becomes 0.
inline float normalOrZero(float x) noexcept
{
    return std::fabs(x) < std::numeric_limits<float>::min() ? 0.0f : x;
}

inline float trimFor(float style, float targetLufs, float measuredLufs, float offsetDb) noexcept
{
    return std::clamp((style - 1.0f) * 1.5f + targetLufs - measuredLufs + offsetDb, -18.0f, 16.0f);
}

// The DC the stage removes: the input's running mean, never more than its running mean
// magnitude (so a quiet or silent stretch gets no offset it did not have) nor than the
// largest offset a profile holds.
inline float followedDc(double mean, double level) noexcept
{
    const double bound = std::min(level, MasterChain::kLargestDcOffset);
    return static_cast<float>(std::clamp(mean, -bound, bound));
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
    dcMean[0] = dcMean[1] = 0.0;
    dcLevel[0] = dcLevel[1] = 0.0;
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

    // Their readers (compare match, auto-level, the live meters) never look at the bands or DC.
    inputMeter.bandsAndDc = outputMeter.bandsAndDc = false;
    inputMeter.reset(fs);
    outputMeter.reset(fs);

    settingsCoeff = static_cast<float>(onePoleFromTime(0.02, fs));
    mixCoeff = static_cast<float>(onePoleFromTime(0.005, fs));
    compareCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    averageCoeff = onePoleFromTime(0.25, fs);
    levelCoeff = onePoleFromTime(0.02, fs);

    cachedInputDb = 0.0f;
    inputGain = 1.0f;
    cachedGainDb = 0.0f;
    trimGain = 1.0f;
    cachedCeilingDb = settingsCurrent[kCeiling];
    ceilingGain = dbToGain(cachedCeilingDb);
    for (double& g : designedGainDb)
        g = std::numeric_limits<double>::quiet_NaN(); // never equal: the first update designs all
    for (int k = 0; k < kDesignCount; ++k)
        designAngles[k] = designAngle(fs, kDesignFrequencyHz[k]);

    updateCoefficients();
}

void MasterChain::updateCoefficients() noexcept
{
    double gains[kDesignCount];
    toneEqGainsDb(settingsCurrent, profile, gains);
    gains[4] = -static_cast<double>(dynamicTone.lowReductionDb);
    gains[5] = -static_cast<double>(dynamicTone.harshReductionDb);
    // A design is a function of its gain alone here (fs is fixed between prepares), so an
    // unchanged gain keeps its coefficients.
    Biquad d;
    for (int k = 0; k < kDesignCount; ++k) {
        if (gains[k] == designedGainDb[k])
            continue;
        designedGainDb[k] = gains[k];
        designStage(k, d, designAngles[k], gains[k]);
        switch (k) {
        case 0: toneEq.lowShelf.setCoefficients(d); break;
        case 1: toneEq.lowMidPeak.setCoefficients(d); break;
        case 2: toneEq.presencePeak.setCoefficients(d); break;
        case 3: toneEq.highShelf.setCoefficients(d); break;
        case 4: dynamicEq.lowShelf.setCoefficients(d); break;
        case 5: dynamicEq.harshPeak.setCoefficients(d); break;
        }
    }
}

void toneEqGainsDb(const ChainSettings& s, const ChannelProfile& profile, double gainsDb[4]) noexcept
{
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    if (profile.valid) {
        const double strength = (0.65 + 0.35 * static_cast<double>(s[kStyle])) * static_cast<double>(s[kAmount]) * 0.01;
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<double>(profile.bandCorrectionDb[k]) * strength;
    }
    const double bass = s[kBass], tone = s[kTone], air = s[kAir];
    gainsDb[0] = bass + p[0];
    gainsDb[1] = p[1];
    gainsDb[2] = tone + p[2];
    gainsDb[3] = air + 0.4 * tone + p[3];
}

double toneEqResponseDb(double sampleRate, const double gainsDb[4], double frequency) noexcept
{
    const double fs = std::min(std::max(sampleRate, 16000.0), 192000.0);
    double db = 0.0;
    for (int k = 0; k < 4; ++k) {
        Biquad d;
        designStage(k, d, designAngle(fs, kDesignFrequencyHz[k]), gainsDb[k]);
        db += biquadMagnitudeDb(d, fs, frequency);
    }
    return db;
}

float MasterChain::trimTargetDb(float style, float targetLufs) const noexcept
{
    return profile.valid ? trimFor(style, targetLufs, profile.measuredLufs, autoLevelOffsetDb) : 0.0f;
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
    if (metering && target[kCompare] < 0.5f && profile.valid) {
        const LoudnessReading in = inputMeter.read();
        if (static_cast<double>(in.frames) > 3.0 * fs && in.integratedLufs > -65.0f) {
            const LoudnessReading out = outputMeter.read();
            if (out.integratedLufs > -65.0f)
                compareMatchGain = dbToGain(std::clamp(out.integratedLufs - in.integratedLufs, -24.0f, 24.0f));
        }
    }

    if (metering && autoLevelSettled == 0 && profile.valid && target[kCompare] < 0.5f && target[kBypass] < 0.5f) {
        const LoudnessReading out = outputMeter.read();
        if (static_cast<double>(out.frames) > 6.0 * fs && out.integratedLufs > -65.0f) {
            autoLevelOffsetDb = std::clamp((target[kStyle] - 1.0f) * 1.5f + target[kTarget] - out.integratedLufs, -3.0f, 3.0f);
            autoLevelSettled = 1;
        }
    }

    if (frames == 0 || channelCount == 0)
        return;
    // Nothing has been heard since prepare, so there is nothing to fade or glide from: a
    // fade from the delayed dry signal would let the unlimited input through, and a glide
    // from the default settings would start at the wrong ceiling, gain and trim.
    if (framePosition == 0) {
        settingsCurrent = settingsTarget;
        mixState = target[kBypass] < 0.5f ? 1.0f : 0.0f;
        compareState = target[kCompare] > 0.5f ? 1.0f : 0.0f;
        trimDb = trimTargetDb(settingsCurrent[kStyle], settingsCurrent[kTarget]);
    }
    // Runs of at most 64 frames that start at a coefficient update, so the filters stay
    // fixed inside a run and each stage can sweep the whole run before the next one starts.
    for (uint32_t done = 0; done < frames;) {
        const uint32_t untilUpdate = kCoefficientInterval - coefficientCounter % kCoefficientInterval;
        const uint32_t count = std::min(frames - done, untilUpdate);
        processRun(inputs, outputs, done, count, channelCount);
        done += count;
    }
}

namespace {
KELVORA_CLONED
void chainRun(MasterChain& chain, const float* const* inputs, float* const* outputs, uint32_t offset, uint32_t count,
              uint32_t channelCount) noexcept
{
    if (chain.metering)
        chain.processRunBody<true>(inputs, outputs, offset, count, channelCount);
    else
        chain.processRunBody<false>(inputs, outputs, offset, count, channelCount);
}
} // namespace

void MasterChain::processRun(const float* const* inputs, float* const* outputs, uint32_t offset, uint32_t count,
                             uint32_t channelCount) noexcept
{
    chainRun(*this, inputs, outputs, offset, count, channelCount);
}

// One run of frames, stage by stage. Every frame sees exactly the values it would see if
// the frames were processed one at a time: the only state that flows backwards in the
// chain (the dynamic cuts into the filter coefficients) changes only at a run's start.
template <bool kMetering>
inline void MasterChain::processRunBody(const float* const* inputs, float* const* outputs, uint32_t offset, uint32_t count,
                                        uint32_t channelCount) noexcept
{
    const ChainSettings& target = settingsTarget;
    ChainSettings& current = settingsCurrent;
    const float k20 = settingsCoeff;
    const bool stereo = channelCount >= 2;
    const uint32_t meterChannels = stereo ? 2u : 1u;
    RunScratch& r = scratch;

    // Settings glide and coefficient updates. Once a step of the glide moves no setting,
    // every later step repeats it until a target changes (targets change only between
    // calls): the whole run then has the current values, and so have the gains below.
    float cur[kChainSettingCount];
    std::copy(current.values, current.values + kChainSettingCount, cur);
    bool gliding = false;
    for (uint32_t s = 0; s < kChainSettingCount; ++s)
        gliding |= flushTiny(cur[s] + (target[s] - cur[s]) * k20) != cur[s];
    float inputDb = cachedInputDb, inGain = inputGain;
    if (gliding) {
        for (uint32_t i = 0; i < count; ++i) {
            for (uint32_t s = 0; s < kChainSettingCount; ++s)
                cur[s] = flushTiny(cur[s] + (target[s] - cur[s]) * k20);
            if (coefficientCounter % kCoefficientInterval == 0) {
                std::copy(cur, cur + kChainSettingCount, current.values);
                updateCoefficients();
            }
            ++coefficientCounter;
            for (uint32_t s = 0; s < kRunSettingCount; ++s)
                r.settings[s][i] = cur[kRunSettings[s]];
            if (cur[kInput] != inputDb) {
                inputDb = cur[kInput];
                inGain = dbToGain(inputDb);
            }
            r.inputGain[i] = inGain;
        }
        std::copy(cur, cur + kChainSettingCount, current.values);
    } else {
        if (coefficientCounter % kCoefficientInterval == 0)
            updateCoefficients(); // a run holds at most one update, at its first frame
        coefficientCounter += count;
        for (uint32_t s = 0; s < kRunSettingCount; ++s)
            std::fill(r.settings[s], r.settings[s] + count, cur[kRunSettings[s]]);
        if (cur[kInput] != inputDb) {
            inputDb = cur[kInput];
            inGain = dbToGain(inputDb);
        }
        std::fill(r.inputGain, r.inputGain + count, inGain);
    }
    cachedInputDb = inputDb;
    inputGain = inGain;

    // Input: sanitised, kept for the dry path and the meter.
    float peakIn = inputPeak;
    for (uint32_t i = 0; i < count; ++i) {
        const float inL = sanitise(inputs[0][offset + i]);
        const float inR = stereo ? sanitise(inputs[1][offset + i]) : inL;
        peakIn = std::max(peakIn, std::max(std::fabs(inL), std::fabs(inR)));
        r.inLeft[i] = inL;
        r.inRight[i] = inR;
        float* dry = dryRing[(framePosition + i) & kRingMask];
        dry[0] = inL;
        dry[1] = inR;
    }
    inputPeak = peakIn;

    // DC removal and input gain. DC is removed on the channels where the profile found an
    // offset; there the stage follows the input's running mean and magnitude. With no DC to
    // remove and none left from before, the stage is the input gain alone.
    const bool dcOnL = profile.valid && profile.dcOffset[0] != 0.0f;
    const bool dcOnR = profile.valid && profile.dcOffset[1] != 0.0f;
    if (dcOnL || dcOnR || dcState[0] != 0.0f || dcState[1] != 0.0f) {
        double mean0 = dcMean[0], mean1 = dcMean[1], level0 = dcLevel[0], level1 = dcLevel[1];
        const double kMean = averageCoeff, kLevel = levelCoeff;
        float dc0 = dcState[0], dc1 = dcState[1];
        for (uint32_t i = 0; i < count; ++i) {
            const float inL = r.inLeft[i], inR = r.inRight[i];
            float dcL = 0.0f, dcR = 0.0f;
            if (dcOnL) {
                mean0 = flushTiny(mean0 + (static_cast<double>(inL) - mean0) * kMean);
                level0 = flushTiny(level0 + (static_cast<double>(std::fabs(inL)) - level0) * kLevel);
                dcL = followedDc(mean0, level0);
            }
            if (dcOnR) {
                mean1 = flushTiny(mean1 + (static_cast<double>(inR) - mean1) * kMean);
                level1 = flushTiny(level1 + (static_cast<double>(std::fabs(inR)) - level1) * kLevel);
                dcR = followedDc(mean1, level1);
            }
            dc0 = flushTiny(dc0 + (dcL - dc0) * k20);
            dc1 = flushTiny(dc1 + (dcR - dc1) * k20);
            r.left[i] = (inL - dc0) * r.inputGain[i];
            r.right[i] = (inR - dc1) * r.inputGain[i];
        }
        dcState[0] = dc0;
        dcState[1] = dc1;
        dcMean[0] = mean0;
        dcMean[1] = mean1;
        dcLevel[0] = level0;
        dcLevel[1] = level1;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            r.left[i] = r.inLeft[i] * r.inputGain[i];
            r.right[i] = r.inRight[i] * r.inputGain[i];
        }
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
    float trim = trimDb, lastGainDb = cachedGainDb, trimLinear = trimGain;
    const bool valid = profile.valid;
    const float measuredLufs = profile.measuredLufs, offsetDb = autoLevelOffsetDb;
    // With the settings still, a trim whose step no longer moves it stays for the run.
    const float stillTarget = trimTargetDb(cur[kStyle], cur[kTarget]);
    if (!gliding && flushTiny(trim + (stillTarget - trim) * k20) == trim) {
        const float gainDb = trim + cur[kOutput];
        if (gainDb != lastGainDb) {
            lastGainDb = gainDb;
            trimLinear = dbToGain(gainDb);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const float G = trimLinear * r.gain[i];
            r.left[i] *= G;
            r.right[i] *= G;
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            float trimTarget = 0.0f;
            if (valid)
                trimTarget = trimFor(r.settings[kRunStyle][i], r.settings[kRunTarget][i], measuredLufs, offsetDb);
            trim = flushTiny(trim + (trimTarget - trim) * k20);
            const float gainDb = trim + r.settings[kRunOutput][i];
            if (gainDb != lastGainDb) {
                lastGainDb = gainDb;
                trimLinear = dbToGain(gainDb);
            }
            const float G = trimLinear * r.gain[i];
            r.left[i] *= G;
            r.right[i] *= G;
        }
    }
    trimDb = trim;
    cachedGainDb = lastGainDb;
    trimGain = trimLinear;

    // Clipper and limiter at the ceiling.
    float lastCeilingDb = cachedCeilingDb, ceilingLinear = ceilingGain;
    for (uint32_t i = 0; i < count; ++i) {
        const float ceilingDb = r.settings[kRunCeiling][i];
        if (ceilingDb != lastCeilingDb) {
            lastCeilingDb = ceilingDb;
            ceilingLinear = dbToGain(lastCeilingDb);
        }
        r.ceiling[i] = ceilingLinear;
    }
    cachedCeilingDb = lastCeilingDb;
    ceilingGain = ceilingLinear;
    const OversampledClipper::RunSettings clipSettings = {r.ceiling, r.settings[kRunStyle], r.settings[kRunMaximize],
                                                          r.settings[kRunCharacter]};
    clipper.processRun(r.left, r.right, count, clipSettings);
    limiter.processRun(framePosition, r.left, r.right, r.ceiling, r.envelope, r.gain, count);

    // Crossfades to the delayed dry signal (bypass) and to the matched dry signal (compare),
    // mono, meters and output.
    const float wetTarget = target[kBypass] < 0.5f ? 1.0f : 0.0f;
    const float compareTarget = target[kCompare] > 0.5f ? 1.0f : 0.0f;
    const float mg = profile.valid ? compareMatchGain : 1.0f;
    const bool mono = target[kMono] > 0.5f;
    // Neither bypass nor compare asked for: nothing may leave above the ceiling, not even
    // while a fade from the dry signal is still running.
    const bool processed = wetTarget == 1.0f && compareTarget == 0.0f;
    const uint32_t wetDelay = lookAheadSamples + OversampledClipper::kDelaySamples;
    // The two fades first. Once both sit exactly on their targets each step adds exactly 0,
    // so a settled run skips their recursions.
    float mix = mixState, compare = compareState, peakOut = outputPeak;
    float* mixRun = r.mix;
    float* compareRun = r.compare;
    if (mix == wetTarget && compare == compareTarget) {
        std::fill(mixRun, mixRun + count, mix);
        std::fill(compareRun, compareRun + count, compare);
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            mix += (wetTarget - mix) * mixCoeff;
            if (std::fabs(wetTarget - mix) < 1e-4f)
                mix = wetTarget;
            compare = flushTiny(compare + (compareTarget - compare) * compareCoeff);
            mixRun[i] = mix;
            compareRun[i] = compare;
        }
    }
    double averageLR = avgLR, averageLL = avgLL, averageRR = avgRR;
    const uint64_t firstPosition = framePosition;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t n = firstPosition + i;
        const float wet = mixRun[i], heard = compareRun[i];

        float dryL = 0.0f, dryR = 0.0f;
        if (n >= wetDelay) {
            const float* delayed = dryRing[(n - wetDelay) & kRingMask];
            dryL = delayed[0];
            dryR = delayed[1];
        }
        const float limiterGain = r.gain[i];
        float oL = dryL + wet * ((mg * dryL * heard + r.left[i] * limiterGain * (1.0f - heard)) - dryL);
        float oR = dryR + wet * ((mg * dryR * heard + r.right[i] * limiterGain * (1.0f - heard)) - dryR);
        if (!std::isfinite(oL))
            oL = 0.0f;
        if (!std::isfinite(oR))
            oR = 0.0f;
        if (processed) {
            const float ceiling = r.ceiling[i];
            oL = std::clamp(oL, -ceiling, ceiling);
            oR = std::clamp(oR, -ceiling, ceiling);
        }
        if (mono)
            oL = oR = (oL + oR) * 0.5f;
        oL = normalOrZero(oL);
        oR = normalOrZero(oR);

        if (kMetering) {
            averageLR = flushTiny(averageLR + (static_cast<double>(oL * oR) - averageLR) * averageCoeff);
            averageLL = flushTiny(averageLL + (static_cast<double>(oL * oL) - averageLL) * averageCoeff);
            averageRR = flushTiny(averageRR + (static_cast<double>(oR * oR) - averageRR) * averageCoeff);
        }

        r.outLeft[i] = oL;
        r.outRight[i] = oR;

        if (stereo) {
            outputs[0][offset + i] = oL;
            outputs[1][offset + i] = oR;
            peakOut = std::max(peakOut, std::max(std::fabs(oL), std::fabs(oR)));
        } else {
            const float o = normalOrZero((oL + oR) * 0.5f);
            outputs[0][offset + i] = o;
            peakOut = std::max(peakOut, std::fabs(o));
        }
    }
    framePosition = firstPosition + count;
    mixState = mix;
    compareState = compare;
    outputPeak = peakOut;
    avgLR = averageLR;
    avgLL = averageLL;
    avgRR = averageRR;
    if (kMetering) {
        LoudnessMeter::pushRuns(inputMeter, r.inLeft, r.inRight, outputMeter, r.outLeft, r.outRight, meterChannels, count);
    }
}

} // namespace kelvora
