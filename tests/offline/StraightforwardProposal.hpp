/*
 * Builds a master from an interleaved stereo mix with plain sequential passes. build() drives the
 * rest: analyse() supplies the loudness figures that fix the profile and tighten the settings, and
 * lowBandCorrelation() decides whether the bass may go mono. A loop of at most three passes then
 * calls render(), truePeak() and measure() in that order, and each pass's loudness error steers
 * the next. Nothing is shared between calls except the Proposal being filled, and every render
 * gets its own chain.
 */
#pragma once
// The offline engine as first written, kept only so the optimised one can be held to it:
// every proposal analyses the mix itself, frame by frame; every render runs a fresh chain
// with its meters on into a new zero-filled master; the true peak is the plain
// four-times-oversampled sum and each measurement pushes frame by frame. The optimised
// engine must produce the same masters and the same reports, bit for bit.
#include "MasterChain.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "Proposal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora::straightforward {

inline MixAnalysis analyse(const ensemble::Audio& mix)
{
    MixAnalysis result;
    // An empty mix or a zero rate returns the default result, which keeps the divisions by frames
    // and rate below valid.
    const std::size_t frames = mix.frames();
    if (frames == 0 || mix.sampleRate == 0)
        return result;
    const double rate = static_cast<double>(mix.sampleRate);
    LoudnessMeter whole, section;
    whole.reset(rate);
    section.reset(rate);
    const uint32_t sectionLength = 3u * mix.sampleRate;
    std::vector<float> sectionLufs;
    double sumL = 0.0, sumR = 0.0, sumLL = 0.0, sumRR = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = mix.samples[2 * i], right = mix.samples[2 * i + 1];
        whole.push(2, left, right);
        section.push(2, left, right);
        // Sections last three seconds. The final one may be shorter and still counts, so a 7 s mix
        // gives sections of 3, 3 and 1 s. Only the section meter restarts; the whole-mix meter
        // runs on.
        if ((i + 1) % sectionLength == 0 || i + 1 == frames) {
            const LoudnessReading r = section.read();
            if (r.integratedLufs > -60.0f)
                sectionLufs.push_back(r.integratedLufs);
            section.reset(rate);
        }
        const double l = left, r = right;
        sumL += l;
        sumR += r;
        sumLL += l * l;
        sumRR += r * r;
    }
    result.reading = whole.read();
    result.durationSeconds = static_cast<double>(frames) / rate;
    result.dcLeft = sumL / static_cast<double>(frames);
    result.dcRight = sumR / static_cast<double>(frames);
    // Positive when the left channel has more energy: twice the right's gives about +3 dB. The
    // floors keep the logarithm finite, and a silent mix reads 0.
    result.balanceDb = 10.0 * std::log10(std::max(sumLL, 1e-20) / std::max(sumRR, 1e-20));
    std::sort(sectionLufs.begin(), sectionLufs.end());
    result.audibleSections = static_cast<uint32_t>(sectionLufs.size());
    // Spread between roughly the 90th and 10th percentiles, with indices truncated. Six sections
    // give m = 5 and compare entries 4 and 0; two sections give index 0 twice, so the variation is
    // 0.
    if (sectionLufs.size() >= 2) {
        const double m = static_cast<double>(sectionLufs.size() - 1);
        result.sectionVariationLu =
            sectionLufs[static_cast<std::size_t>(0.9 * m)] - sectionLufs[static_cast<std::size_t>(0.1 * m)];
    }
    return result;
}

inline LoudnessReading measure(const ensemble::Audio& audio)
{
    LoudnessMeter meter;
    meter.reset(static_cast<double>(audio.sampleRate));
    for (std::size_t i = 0; i < audio.frames(); ++i)
        meter.push(2, audio.samples[2 * i], audio.samples[2 * i + 1]);
    return meter.read();
}

inline double truePeak(const ensemble::Audio& audio)
{
    const double pi = 3.14159265358979323846;
    // One 48-tap windowed sinc for each quarter-sample position between samples; the fourth phase
    // is the samples themselves, covered by the plain peak scan.
    double kernels[3][48];
    for (int k = 0; k < 3; ++k) {
        const double f = 0.25 * (k + 1);
        double sum = 0.0;
        for (int t = 0; t < 48; ++t) {
            // Distance in samples from the interpolated point n + f to tap t, which reads sample n
            // - 23 + t below. The two offsets must change together.
            const double a = f + 23.0 - t;
            const double pa = pi * a;
            const double sinc = std::fabs(pa) < 1e-12 ? 1.0 : std::sin(pa) / pa;
            kernels[k][t] = sinc * (0.42 + 0.5 * std::cos(pi * a / 25.0) + 0.08 * std::cos(2.0 * pi * a / 25.0));
            sum += kernels[k][t];
        }
        // Taps are scaled to sum to one, so a constant signal keeps its level at every phase.
        for (double& tap : kernels[k])
            tap /= sum;
    }
    const std::ptrdiff_t frames = static_cast<std::ptrdiff_t>(audio.frames());
    double peak = 0.0;
    for (float x : audio.samples)
        peak = std::max(peak, static_cast<double>(std::fabs(x)));
    for (std::ptrdiff_t n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c)
            for (const auto& kernel : kernels) {
                double y = 0.0;
                for (int t = 0; t < 48; ++t) {
                    const std::ptrdiff_t j = n - 23 + t;
                    // Samples beyond either end count as silence, so the edges need no separate
                    // case.
                    y += (j >= 0 && j < frames ? static_cast<double>(audio.samples[2 * j + c]) : 0.0) * kernel[t];
                }
                peak = std::max(peak, std::fabs(y));
            }
    return peak;
}

inline double lowBandCorrelation(const ensemble::Audio& mix)
{
    // One-pole low-pass coefficient for 110 Hz; at 48 kHz it is about 0.0143.
    const double c = 1.0 - std::exp(-2.0 * 3.14159265358979323846 * 110.0 / static_cast<double>(mix.sampleRate));
    double left = 0.0, right = 0.0, sumLR = 0.0, sumLL = 0.0, sumRR = 0.0;
    for (std::size_t i = 0; i < mix.frames(); ++i) {
        left += (mix.samples[2 * i] - left) * c;
        right += (mix.samples[2 * i + 1] - right) * c;
        sumLR += left * right;
        sumLL += left * left;
        sumRR += right * right;
    }
    // Near 1 for matching lows and -1 for opposite polarity. The floor makes silence return 0,
    // which build() does not treat as out of phase.
    return sumLR / std::sqrt(std::max(sumLL * sumRR, 1e-30));
}

inline ensemble::Audio render(const ensemble::Audio& source, const ChainSettings& settings, const ChannelProfile& profile,
                              float& largestLimiterDb, float& largestClipDb)
{
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(static_cast<double>(source.sampleRate));
    // A setting that is not finite leaves the target prepare() left in place; the others are
    // clamped to their table range.
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        if (std::isfinite(settings[i]))
            chain->settingsTarget[i] = std::clamp(settings[i], kParameterTable[i].minimum, kParameterTable[i].maximum);
    chain->settingsTarget[kCompare] = chain->settingsTarget[kBypass] = chain->settingsTarget[kMono] = 0.0f;
    chain->profile = profile;
    chain->autoLevelOffsetDb = 0.0f;
    chain->autoLevelSettled = 1;

    ensemble::Audio master;
    master.sampleRate = source.sampleRate;
    master.samples.assign(source.samples.size(), 0.0f);
    // The chain is fed `latency` extra frames of silence so the delayed tail comes out. With 1000
    // frames and a latency of 100, blocks of 512, 512 and 76 run, and output frame 100 becomes
    // master frame 0.
    const uint64_t frames = source.frames(), latency = chain->latencySamples(), total = frames + latency;
    largestLimiterDb = largestClipDb = 0.0f;
    float left[512], right[512];
    const float* inputs[2] = {left, right};
    float* outputs[2] = {left, right};
    for (uint64_t offset = 0; offset < total; offset += 512) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(512, total - offset));
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t j = offset + k;
            left[k] = j < frames ? source.samples[2 * j] : 0.0f;
            right[k] = j < frames ? source.samples[2 * j + 1] : 0.0f;
        }
        // Cleared before each block, so the running maxima outside the chain hold the largest
        // value of the whole render.
        chain->limiter.maxReductionDb = chain->clipper.maxClipDb = 0.0f;
        chain->process(inputs, outputs, n, 2);
        largestLimiterDb = std::max(largestLimiterDb, chain->limiter.maxReductionDb);
        largestClipDb = std::max(largestClipDb, chain->clipper.maxClipDb);
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t j = offset + k;
            // The first test must come first: j - latency is unsigned and would wrap during the
            // initial delay.
            if (j >= latency && j - latency < frames) {
                master.samples[2 * (j - latency)] = left[k];
                master.samples[2 * (j - latency) + 1] = right[k];
            }
        }
    }
    return master;
}

inline Proposal build(std::shared_ptr<const ensemble::Audio> source, const ChainSettings& settings,
                      const LoudnessReading* reference)
{
    Proposal p;
    p.genre = static_cast<int32_t>(settings[kGenre]);
    p.ceilingDb = settings[kCeiling];
    p.settings = settings;
    p.source = std::move(source);
    // Bound after the move, because `source` is empty from here on.
    const ensemble::Audio& mix = *p.source;
    p.analysis = analyse(mix);
    p.sourceReading = p.analysis.reading;
    const LoudnessReading target = (settings[kReferenceUse] > 0.5f && reference != nullptr)
                                       ? *reference
                                       : genreTargetReading(std::clamp(p.genre, 0, kGenreCount - 1));
    p.profile = computeProfile(p.sourceReading, target);
    const bool dense = p.sourceReading.crestDb < 7.0f && p.sourceReading.integratedLufs > -12.0f;
    if (dense)
        for (float& correction : p.profile.bandCorrectionDb)
            correction = std::clamp(correction, -1.5f, 1.5f);
    // Checked before the length, so a mix failing both tests gets this message.
    if (!p.profile.valid)
        throw OfflineError("No hay suficiente musica audible para analizar.");
    if (mix.frames() < 3ull * mix.sampleRate)
        throw OfflineError("Importa al menos 3 segundos de mezcla.");

    ChainSettings s = settings;
    // Style 0, 1 and 2 shift the target by -1.5, 0 and +1.5 LU.
    const float styleOffsetDb = (s[kStyle] - 1.0f) * 1.5f;
    float targetLufs = s[kTarget] + styleOffsetDb;
    if (dense) {
        // A dense source may gain at most 1 LU. At -10 LUFS with target -8 and style 2, -6.5
        // becomes -9, and kTarget is stored as -10.5 so that adding the style offset gives -9
        // again. Only the copy `s` changes; p.settings keeps the request.
        targetLufs = std::min(p.sourceReading.integratedLufs + 1.0f, targetLufs);
        s[kTarget] = targetLufs - styleOffsetDb;
        s[kGlue] = std::min(s[kGlue], 20.0f);
        s[kPunch] = std::max(s[kPunch], 65.0f);
        s[kMaximize] = std::min(s[kMaximize], 35.0f);
        p.notes = "Fuente densa: procesamiento prudente. ";
    }
    // Lows of opposite polarity would cancel when summed to mono, so the bass stays stereo.
    const bool keepSideBass = s[kBassMono] > 0.5f && lowBandCorrelation(mix) < 0.0;
    if (keepSideBass)
        s[kBassMono] = 0.0f;
    p.targetLufs = targetLufs;
    float steeringLufs = p.profile.measuredLufs;
    const double ceiling = std::pow(10.0, static_cast<double>(s[kCeiling]) / 20.0);
    for (int k = 0; k < 3; ++k) {
        ChannelProfile steered = p.profile;
        steered.measuredLufs = steeringLufs;
        ++p.renders;
        p.master = render(mix, s, steered, p.largestLimiterDb, p.largestClipDb);
        double peak = static_cast<float>(truePeak(p.master)); // the estimate is a float
        // Scaling precedes measure(), so the loudness error includes any level lost here. With a
        // ceiling of -1 dB (0.891) and a peak of 0.95, every sample is multiplied by about 0.938.
        if (peak > ceiling) {
            const double scale = ceiling / peak;
            for (float& x : p.master.samples)
                x = static_cast<float>(x * scale);
            peak = ceiling;
        }
        p.truePeakDb = static_cast<float>(20.0 * std::log10(std::max(peak, 3.16228e-5)));
        p.masterReading = measure(p.master);
        const float miss = std::clamp(targetLufs - p.masterReading.integratedLufs, -3.0f, 3.0f);
        // Stops on the last pass, within 0.3 LU, or once limiting reaches 8 dB even if the target
        // is still missed.
        if (k == 2 || std::fabs(miss) < 0.3f || p.largestLimiterDb >= 8.0f)
            break;
        // A master 1.2 LU too quiet lowers the stated source loudness by 1.2, say from -14 to
        // -15.2, so the next render sees a quieter source. Corrections accumulate across passes.
        steeringLufs -= miss;
    }
    // Linear gain that brings the source to the master's loudness: 6 LU louder gives about 2.0.
    p.compareGain = static_cast<float>(std::pow(
        10.0, std::clamp(p.masterReading.integratedLufs - p.sourceReading.integratedLufs, -24.0f, 24.0f) / 20.0));
    const double masterPeak = std::pow(10.0, p.masterReading.samplePeakDb / 20.0);
    const double sourcePeak = std::pow(10.0, p.sourceReading.samplePeakDb / 20.0) * p.compareGain;
    // Sized for the higher of the master's peak and the loudness-matched source's, and never above
    // 1. The tiny floor avoids dividing by zero on silence.
    p.playbackGain = static_cast<float>(std::min(1.0, ceiling / std::max({masterPeak, sourcePeak, 1e-12})));
    appendRenderNotes(p, keepSideBass);
    return p;
}

} // namespace kelvora::straightforward
