#include "GlueCompressor.hpp"

namespace kelvora {

using namespace fastmath;

void GlueCompressor::prepare(double fs) noexcept
{
    sampleRate = fs;
    gainCoeff = static_cast<float>(onePoleFromTime(0.01, fs));
    cachedStyle = -1.0f;
    updateBallistics(1.0f);
    reset();
}

void GlueCompressor::reset() noexcept
{
    detectorSplit.reset();
    detectorSplit.setCoefficient(onePoleFromCutoff(150.0, sampleRate));
    envelope = 0.0f;
    glueGain = 1.0f;
}

// Attack 40/29/18 ms and release 220/155/90 ms for style 0/1/2, continuous in between;
// ratio 1.2/1.5/1.8 and a largest reduction of 1.5/2.25/3 dB.
void GlueCompressor::updateBallistics(float style) noexcept
{
    const double s = static_cast<double>(style);
    const double attackSeconds = 0.04 - 0.011 * s;
    const double releaseSeconds = 0.22 - 0.065 * s;
    attackA = static_cast<float>(std::exp(-1.0 / (attackSeconds * sampleRate)));
    releaseA = static_cast<float>(std::exp(-1.0 / (releaseSeconds * sampleRate)));
    slope = 1.0 - 1.0 / (1.2 + 0.3 * s);
    limit = 1.5 + 0.75 * s;
    cachedStyle = style;
}

inline void GlueCompressor::processRunBody(const float* left, const float* right, const float* style, const float* glue,
                                           const float* punch, double referenceDb, uint32_t count, float* gainOut,
                                           float* envelopeOut) noexcept
{
    // Detector (complement of a 150 Hz low-pass) and envelope. Attack when the detector
    // exceeds the envelope, release otherwise: the attack moves further towards det, so
    // the chosen step is always the larger result (up to float rounding) and the maximum
    // keeps this loop-carried path free of a choice.
    // The loop-carried values live in locals: the stores to the float arrays could
    // otherwise alias them and force a reload every frame.
    StereoOnePole split = detectorSplit;
    float env = envelope;
    for (uint32_t i = 0; i < count; ++i) {
        const Double2 x = {static_cast<double>(left[i]), static_cast<double>(right[i])};
        const Double2 hp = x - split.process(x);
        const float det = std::max(std::max(std::fabs(static_cast<float>(hp[0])), std::fabs(static_cast<float>(hp[1]))), 0.0f);
        if (style[i] != cachedStyle)
            updateBallistics(style[i]);
        env = flushTiny(std::max(env * attackA + (1.0f - attackA) * det, env * releaseA + (1.0f - releaseA) * det));
        envelopeOut[i] = env;
        runDetector[i] = det;
        runSlope[i] = slope;
        runLimit[i] = limit;
    }
    detectorSplit = split;
    envelope = env;

    // Gain target of each frame: 6 dB soft knee on the reference, ratio and limit by
    // style, part of the reduction given back to transients by `punch`.
    const double kneeLevel = kneeStart(referenceDb);
    uint32_t i = 0;
    // Eight frames at a time: every lane does what the frame-by-frame code below does.
    for (; i + 8 <= count; i += 8) {
        Double8 env, transient, glueLevel, punchLevel, slope8, limit8;
        for (int j = 0; j < 8; ++j) {
            const float e = envelopeOut[i + j];
            env[j] = static_cast<double>(e);
            transient[j] = static_cast<double>(clampFast((runDetector[i + j] - e) / std::max(e, 0.001f), 0.0f, 1.0f));
            glueLevel[j] = static_cast<double>(glue[i + j]);
            punchLevel[j] = static_cast<double>(punch[i + j]);
            slope8[j] = runSlope[i + j];
            limit8[j] = runLimit[i + j];
        }
        const Double8 over = 20.0 * (logV(maxV(env, splatV<Double8>(3.16228e-5))) * 0.43429448190325176) - referenceDb;
        const Double8 knee = (over + 3.0) * (over + 3.0) * (1.0 / 12.0);
        const Double8 xDb = over > 3.0 ? over : (over > -3.0 ? knee : splatV<Double8>(0.0));
        const Double8 wanted = slope8 * glueLevel * 0.01 * xDb;
        const Double8 gr = limit8 < wanted ? limit8 : wanted; // std::min(wanted, limit)
        const Double8 punchFactor = 1.0 - 0.009 * punchLevel * transient;
        const Double8 gain = expV(-punchFactor * gr * 0.05 * 2.302585092994046);
        for (int j = 0; j < 8; ++j) {
            const bool active = glue[i + j] > 0.0f && env[j] > kneeLevel && gr[j] != 0.0;
            gainOut[i + j] = active ? static_cast<float>(gain[j]) : 1.0f;
        }
    }
    for (; i < count; ++i) {
        const float env = envelopeOut[i];
        const float transient = clampFast((runDetector[i] - env) / std::max(env, 0.001f), 0.0f, 1.0f);
        float targetGain = 1.0f;
        // Below the knee (over <= -3 dB) there is nothing to compute: x and the reduction are 0.
        if (glue[i] > 0.0f && static_cast<double>(env) > kneeLevel) {
            const double over = 20.0 * fastLog10(std::max(static_cast<double>(env), 3.16228e-5)) - referenceDb;
            const double knee = (over + 3.0) * (over + 3.0) * (1.0 / 12.0);
            const double xDb = selectDouble(over > 3.0, over, selectDouble(over > -3.0, knee, 0.0));
            const double gr = std::min(runSlope[i] * static_cast<double>(glue[i]) * 0.01 * xDb, runLimit[i]);
            const double punchFactor = 1.0 - 0.009 * static_cast<double>(punch[i]) * static_cast<double>(transient);
            if (gr != 0.0)
                targetGain = static_cast<float>(fastPow10(-punchFactor * gr * 0.05));
        }
        gainOut[i] = targetGain;
    }

    // Gain smoothing (10 ms).
    float gain = glueGain;
    for (uint32_t i = 0; i < count; ++i) {
        gain += (gainOut[i] - gain) * gainCoeff;
        gainOut[i] = gain;
    }
    glueGain = gain;
}

namespace {
KELVORA_CLONED
void glueRun(GlueCompressor& g, const float* left, const float* right, const float* style, const float* glue,
             const float* punch, double referenceDb, uint32_t count, float* gainOut, float* envelopeOut) noexcept
{
    g.processRunBody(left, right, style, glue, punch, referenceDb, count, gainOut, envelopeOut);
}
} // namespace

void GlueCompressor::processRun(const float* left, const float* right, const float* style, const float* glue,
                                const float* punch, double referenceDb, uint32_t count, float* gainOut,
                                float* envelopeOut) noexcept
{
    glueRun(*this, left, right, style, glue, punch, referenceDb, count, gainOut, envelopeOut);
}

} // namespace kelvora
