/*
 * Renders a mix through the mastering chain, measures the result and renders again until it lands
 * near its loudness target, then compares and reports the finished masters. The buildProposal
 * overloads end in the one that takes an AudioSource; it needs the source analysis first, and
 * derives the profile, the target and the adjusted settings from it. renderSource pushes the
 * chain's output to a sink, which stores it in memory or in a scratch file; masterSource and
 * scaleMaster hide that difference from the rest. installProposals needs three built proposals,
 * since it overwrites their playback gains with matched ones. The checks and texts read only
 * stored figures.
 */
#include "Proposal.hpp"

#include "MasterChain.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

namespace kelvora {

namespace {

constexpr const char* kProposalNames[kProposalCount] = {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"};

// Offline renders use the chain in blocks of this many frames, like a host would.
constexpr uint32_t kRenderBlock = 512;

// A gain trace keeps at most this many values (a 600 s render at 96 kHz needs about 113000).
constexpr std::size_t kMaxTraceBlocks = std::size_t{1} << 18;

float toDb(double linear)
{
    // The floor corresponds to -90 dB, so silence gives that value and not minus infinity.
    return static_cast<float>(20.0 * std::log10(std::max(linear, 3.16228e-5)));
}

} // namespace

const char* proposalName(int index) noexcept
{
    // An index out of range gets the nearest name: -1 reads as the first and 7 as the last.
    return kProposalNames[std::clamp(index, 0, kProposalCount - 1)];
}

ensemble::Audio renderProposal(const ensemble::Audio& source, const ChainSettings& settings,
                               const ChannelProfile& profile, const CancelFlag& cancel,
                               ProgressValue& progress, float fromPercent, float toPercent,
                               float& largestLimiterDb, float& largestClipDb, GainTrace* trace)
{
    ensemble::Audio master;
    master.sampleRate = source.sampleRate;
    master.samples.reserve(source.samples.size());
    // The sink appends to the reserved buffer. The render drops the chain's delay, so the master
    // ends up with as many frames as the source and the buffer does not have to grow.
    renderSource(AudioSource::borrow(source), settings, profile, cancel, progress, fromPercent, toPercent,
                 largestLimiterDb, largestClipDb, trace, [&](const float* frames, std::size_t count) {
                     master.samples.insert(master.samples.end(), frames, frames + 2 * count);
                 });
    return master;
}

void renderSource(const AudioSource& source, const ChainSettings& settings, const ChannelProfile& profile,
                  const CancelFlag& cancel, ProgressValue& progress, float fromPercent, float toPercent,
                  float& largestLimiterDb, float& largestClipDb, GainTrace* trace, const MasterSink& sink,
                  std::size_t ioFrames)
{
    // The chain is large (rings and meters), so it lives on the heap, not the stack.
    auto chain = std::make_unique<MasterChain>();
    chain->prepare(static_cast<double>(source.sampleRate()));

    // The same hand-over as the live run loop: finite values clamped to their range; a new
    // goal or style restarts the output measurement.
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const float value = settings[i];
        // A NaN or infinite setting is skipped, which leaves the value the chain already has for
        // that parameter.
        if (!std::isfinite(value))
            continue;
        const float clamped = std::clamp(value, kParameterTable[i].minimum, kParameterTable[i].maximum);
        if ((i == kTarget || i == kStyle) && clamped != chain->settingsTarget[i]) {
            chain->autoLevelOffsetDb = 0.0f;
            chain->autoLevelSettled = 0;
            chain->outputMeter.reset(chain->sampleRate);
        }
        chain->settingsTarget[i] = clamped;
    }
    // Forced off after the loop, whatever the incoming settings hold, so these switches cannot
    // change the rendered audio.
    chain->settingsTarget[kCompare] = 0.0f;
    chain->settingsTarget[kBypass] = 0.0f;
    chain->settingsTarget[kMono] = 0.0f;

    // Must come before the profile is assigned below, because it compares the new profile with the
    // one the chain still holds.
    if (profile.valid && (!chain->profile.valid || chain->profile.measuredLufs != profile.measuredLufs)) {
        chain->inputMeter.reset(chain->sampleRate);
        chain->outputMeter.reset(chain->sampleRate);
    }
    chain->profile = profile;
    // Set after the loop, which may have marked the level as unsettled. With no offset and the
    // level settled, the loudness of a render is steered by the profile's measuredLufs, the value
    // buildProposal changes between attempts.
    chain->autoLevelOffsetDb = 0.0f;
    chain->autoLevelSettled = 1;
    // Compare is off and auto-level settled, so the chain's meters could change nothing.
    chain->metering = false;

    const uint64_t sourceFrames = source.frames();
    // The chain's output runs this many frames behind its input, so the loop feeds that many zeros
    // after the source to bring out its end. With 1000 source frames and a latency of 256, total
    // is 1256 and the blocks are 512, 512 and 232 frames.
    const uint64_t latency = static_cast<uint64_t>(chain->lookAheadSamples) + 16;
    const uint64_t total = sourceFrames + latency;
    largestLimiterDb = 0.0f;
    largestClipDb = 0.0f;
    // A trace keeps one value per group of blocks; groups double whenever it would outgrow
    // its bound, so a render of any length keeps a trace of bounded size.
    uint64_t traceGroup = 1;
    uint64_t inGroup = 0;
    float groupLimiterDb = 0.0f, groupClipDb = 0.0f;
    if (trace != nullptr) {
        trace->sampleRate = source.sampleRate();
        trace->framesPerBlock = kRenderBlock;
        // The trace also covers the delayed start that is dropped from the master, so its first
        // value belongs to a time this many frames before the master's first frame.
        trace->latencyFrames = static_cast<uint32_t>(latency);
        const std::size_t blocks = static_cast<std::size_t>((total + kRenderBlock - 1) / kRenderBlock);
        trace->limiterDb.clear();
        trace->clipDb.clear();
        trace->limiterDb.reserve(std::min(blocks, kMaxTraceBlocks));
        trace->clipDb.reserve(std::min(blocks, kMaxTraceBlocks));
    }

    AudioSource::Reader reader = source.reader(ioFrames);
    float input[2 * kRenderBlock];
    float left[kRenderBlock];
    float right[kRenderBlock];
    const float* inputs[2] = {left, right};
    float* outputs[2] = {left, right};
    float interleaved[2 * kRenderBlock];
    for (uint64_t offset = 0; offset < total; offset += kRenderBlock) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kRenderBlock, total - offset));
        // Past the end of the source this is 0. In the example of 1000 frames, the second block
        // has 488 real frames and 24 zeros, and the third is all zeros.
        const uint32_t have = offset < sourceFrames
                                  ? static_cast<uint32_t>(std::min<uint64_t>(n, sourceFrames - offset))
                                  : 0u;
        reader.readExactly(input, have);
        for (uint32_t k = 0; k < have; ++k) {
            left[k] = input[2 * k];
            right[k] = input[2 * k + 1];
        }
        for (uint32_t k = have; k < n; ++k) {
            left[k] = 0.0f;
            right[k] = 0.0f;
        }
        // Cleared before each block so that the values read after process() belong to this block
        // alone; otherwise the trace would show a running maximum.
        chain->inputPeak = 0.0f;
        chain->limiter.maxReductionDb = 0.0f;
        chain->clipper.maxClipDb = 0.0f;
        // Input and output are the same two arrays, so the chain works in place and the source
        // samples are gone after this call.
        chain->process(inputs, outputs, n, 2);
        largestLimiterDb = std::max(largestLimiterDb, chain->limiter.maxReductionDb);
        largestClipDb = std::max(largestClipDb, chain->clipper.maxClipDb);
        if (trace != nullptr) {
            groupLimiterDb = inGroup == 0 ? chain->limiter.maxReductionDb
                                          : std::max(groupLimiterDb, chain->limiter.maxReductionDb);
            groupClipDb = inGroup == 0 ? chain->clipper.maxClipDb : std::max(groupClipDb, chain->clipper.maxClipDb);
            // The second condition closes a group that the end of the render leaves incomplete, so
            // the last blocks are not missing from the trace.
            if (++inGroup == traceGroup || offset + n >= total) {
                trace->limiterDb.push_back(groupLimiterDb);
                trace->clipDb.push_back(groupClipDb);
                inGroup = 0;
            }
            // Merges only when the trace is full and more blocks follow. At 512 frames a value,
            // the 262144 values last about 1398 s at 96 kHz; they then become 131072 values of
            // 1024 frames each.
            if (trace->limiterDb.size() == kMaxTraceBlocks && inGroup == 0 && offset + n < total) {
                // Twice as many blocks per value from here on, the values so far merged in pairs.
                for (std::size_t i = 0; i < kMaxTraceBlocks / 2; ++i) {
                    // Merging in place works because slots 2i and 2i + 1 have not been overwritten
                    // by an earlier step. The larger of the two is kept, so no peak of gain
                    // reduction is lost.
                    trace->limiterDb[i] = std::max(trace->limiterDb[2 * i], trace->limiterDb[2 * i + 1]);
                    trace->clipDb[i] = std::max(trace->clipDb[2 * i], trace->clipDb[2 * i + 1]);
                }
                trace->limiterDb.resize(kMaxTraceBlocks / 2);
                trace->clipDb.resize(kMaxTraceBlocks / 2);
                traceGroup *= 2;
                trace->framesPerBlock = static_cast<uint32_t>(kRenderBlock * traceGroup);
            }
        }
        // Drop the look-ahead delay so the master lines up with the source.
        const uint64_t first = offset < latency ? std::min<uint64_t>(latency - offset, n) : 0;
        // Continuing the example, the three blocks pass on frames 256 to 511, 0 to 511 and 0 to
        // 231: 256 + 512 + 232 = 1000, exactly the source's length.
        const uint64_t last = std::min<uint64_t>(n, latency + sourceFrames - offset);
        float* o = interleaved;
        for (uint64_t k = first; k < last; ++k) {
            *o++ = left[k];
            *o++ = right[k];
        }
        // A block that lies wholly inside the delay gives the sink nothing. The buffer is reused
        // by the next block, so a sink has to copy the frames before it returns.
        if (o != interleaved)
            sink(interleaved, static_cast<std::size_t>(o - interleaved) / 2);
        // Checked after every block, so a cancelled render may already have handed part of the
        // master to the sink.
        if (cancel.load())
            throw OfflineError("Trabajo cancelado.");
        progress.store(fromPercent + static_cast<float>(static_cast<double>(offset) * (toPercent - fromPercent)
                                                        / static_cast<double>(total)));
    }
}

AudioSource masterSource(const Proposal& p)
{
    // The file holds the samples as they were rendered, so the gains recorded by scaleMaster must
    // travel with it; a master in memory already has them applied.
    if (p.masterFile)
        return AudioSource::scratch(p.masterFile, p.master.sampleRate, p.masterGains);
    return AudioSource::borrow(p.master);
}

void scaleMaster(Proposal& p, double gain)
{
    if (p.masterFile) {
        // Recording the gain avoids rewriting the whole file. Each new attempt clears the list,
        // since a gain found for one render is wrong for the next.
        p.masterGains.push_back(gain);
        return;
    }
    for (float& x : p.master.samples)
        x = static_cast<float>(x * gain);
}

Proposal buildProposal(const ensemble::Audio& source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress)
{
    // Copies the whole mix, because the proposal shares ownership of its source; callers that
    // already hold a shared pointer avoid the copy.
    return buildProposal(std::make_shared<const ensemble::Audio>(source), settings, reference, cancel, progress);
}

SourceAnalysis analyseSource(const ensemble::Audio& source, const CancelFlag& cancel, ProgressValue& progress,
                             const RunBoth& runBoth)
{
    return analyseSource(AudioSource::borrow(source), cancel, progress, runBoth);
}

SourceAnalysis analyseSource(const AudioSource& source, const CancelFlag& cancel, ProgressValue& progress,
                             const RunBoth& runBoth, std::size_t ioFrames)
{
    SourceAnalysis a;
    a.analysis = analyseMix(source, cancel, progress, &a.lowBandCorrelation, runBoth, ioFrames);
    return a;
}

Proposal buildProposal(std::shared_ptr<const ensemble::Audio> source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress)
{
    // The analysis reads through `source`, which must not be null, and has to finish before the
    // pointer is moved into the next call.
    const SourceAnalysis analysed = analyseSource(*source, cancel, progress);
    return buildProposal(std::move(source), settings, reference, cancel, progress, analysed);
}

Proposal buildProposal(std::shared_ptr<const ensemble::Audio> source, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress,
                       const SourceAnalysis& analysed, bool traceGain)
{
    const AudioSource mix(source);
    Proposal p = buildProposal(mix, nullptr, settings, reference, cancel, progress, analysed, traceGain);
    // The overload called above does not fill in p.source, so it is set here, after the last use
    // of `source` for the render. The null file makes that render keep its master in memory.
    p.source = std::move(source);
    return p;
}

Proposal buildProposal(const AudioSource& mix, std::shared_ptr<ScratchFile> masterFile, const ChainSettings& settings,
                       const LoudnessReading* reference, const CancelFlag& cancel, ProgressValue& progress,
                       const SourceAnalysis& analysed, bool traceGain, std::size_t ioFrames)
{
    Proposal p;
    p.genre = static_cast<int32_t>(settings[kGenre]);
    p.ceilingDb = settings[kCeiling];
    // Keeps the settings as the caller gave them; the changes for a dense mix or for side bass go
    // into the copy `s`, which only the render uses.
    p.settings = settings;
    p.masterFile = std::move(masterFile);

    p.analysis = analysed.analysis;
    p.sourceReading = p.analysis.reading;

    // A reference counts only when the setting asks for it and one was passed; otherwise the
    // genre's target is used, with the genre forced into the known range.
    const LoudnessReading target = (settings[kReferenceUse] > 0.5f && reference != nullptr)
                                       ? *reference
                                       : genreTargetReading(std::clamp(p.genre, 0, kGenreCount - 1));
    p.profile = computeSourceProfile(p.sourceReading, target);
    const bool dense = isDenseSource(p.sourceReading);

    // Both refusals come before any rendering. A mix that is short and also silent gets the
    // message about audible music.
    if (!p.profile.valid)
        throw OfflineError("No hay suficiente musica audible para analizar.");
    if (mix.frames() < 3ull * mix.sampleRate())
        throw OfflineError("Importa al menos 3 segundos de mezcla.");

    ChainSettings s = settings;
    // Style 0, 1 or 2 moves the target by -1.5, 0 or +1.5 dB.
    const float styleOffsetDb = (s[kStyle] - 1.0f) * 1.5f;
    float targetLufs = s[kTarget] + styleOffsetDb;
    if (dense) {
        // A dense mix has little left to give: aim at most 1 LU above it and hold back the
        // compression and clipping that would flatten it further.
        targetLufs = std::min(p.sourceReading.integratedLufs + 1.0f, targetLufs);
        // Takes the style offset out again, so that kTarget plus the offset equals the lowered
        // target. A dense source at -9 LUFS with kTarget -8 and style 2 asks for -6.5, is held to
        // -8, and kTarget becomes -9.5.
        s[kTarget] = targetLufs - styleOffsetDb;
        s[kGlue] = std::min(s[kGlue], 20.0f);
        // A floor where its neighbours have caps: 40 is raised to 65, and 80 stays at 80.
        s[kPunch] = std::max(s[kPunch], 65.0f);
        s[kMaximize] = std::min(s[kMaximize], 35.0f);
        p.notes = "Fuente densa: procesamiento prudente. ";
    }
    // A low end held in the side signal (one channel's polarity inverted) would be cancelled
    // by centring, so this render leaves it as the mix has it.
    const bool keepSideBass = s[kBassMono] > 0.5f && analysed.lowBandCorrelation < 0.0;
    if (keepSideBass)
        s[kBassMono] = 0.0f;
    p.targetLufs = targetLufs;
    float steeringLufs = p.profile.measuredLufs;
    const double ceiling = std::pow(10.0, static_cast<double>(s[kCeiling]) / 20.0);

    p.master.sampleRate = mix.sampleRate();
    // The true peak is estimated as the render goes; its windows are large for the stack.
    auto scanner = std::make_unique<TruePeakScanner>();
    // At most three attempts. Each takes 20 points of progress for the render and 4 for the
    // measurement: 20 to 44, 44 to 68 and 68 to 92.
    for (int k = 0; k < 3; ++k) {
        ChannelProfile steered = p.profile;
        steered.measuredLufs = steeringLufs;
        // A re-render overwrites the previous attempt: the same buffer, or the same file.
        ++p.renders;
        p.masterGains.clear();
        MasterSink sink;
        if (p.masterFile) {
            p.masterFile->clear();
            sink = [&](const float* frames, std::size_t count) {
                scanner->push(frames, count);
                p.masterFile->append(frames, count);
            };
        } else {
            p.master.samples.clear();
            p.master.samples.reserve(2 * static_cast<std::size_t>(mix.frames()));
            sink = [&](const float* frames, std::size_t count) {
                scanner->push(frames, count);
                p.master.samples.insert(p.master.samples.end(), frames, frames + 2 * count);
            };
        }
        renderSource(mix, s, steered, cancel, progress, 20.0f + 24.0f * k, 40.0f + 24.0f * k, p.largestLimiterDb,
                     p.largestClipDb, traceGain ? &p.gainTrace : nullptr, sink, ioFrames);
        if (p.masterFile)
            p.masterFile->flush();
        double truePeak = scanner->finish();
        // Scaled before the measurement below, so the loudness compared with the target is the one
        // the master really has. With a ceiling of -1 dB (0.891) and a true peak of 1.0, the gain
        // is 0.891.
        if (truePeak > ceiling) {
            scaleMaster(p, ceiling / truePeak);
            truePeak = ceiling;
        }
        p.truePeakDb = toDb(truePeak);
        p.masterReading =
            measureSource(masterSource(p), cancel, progress, 40.0f + 24.0f * k, 44.0f + 24.0f * k, ioFrames);
        const float miss = std::clamp(targetLufs - p.masterReading.integratedLufs, -3.0f, 3.0f);
        // Leaves with the attempt just made, which is therefore the one delivered. Besides a close
        // hit and the third attempt, 8 dB of limiting in this render also ends the search.
        if (k == 2 || std::fabs(miss) < 0.3f || p.largestLimiterDb >= 8.0f)
            break;
        // Too quiet: render again as if the source were that much quieter, so the chain's
        // loudness trim raises it (and the other way round).
        steeringLufs -= miss;
    }
    progress.store(100.0f);

    // The gain that brings the source to the master's loudness, within 24 dB either way: -18
    // against -12 LUFS gives 6 dB, a factor of about 2.
    p.compareGain = static_cast<float>(std::pow(
        10.0, std::clamp(p.masterReading.integratedLufs - p.sourceReading.integratedLufs, -24.0f, 24.0f) / 20.0));
    const double masterPeak = std::pow(10.0, p.masterReading.samplePeakDb / 20.0);
    const double sourcePeak = std::pow(10.0, p.sourceReading.samplePeakDb / 20.0) * p.compareGain;
    // One gain for both sides of the comparison, set by whichever peaks higher once matched, so
    // neither passes the ceiling and their loudness stays equal. It only turns down.
    p.playbackGain = static_cast<float>(std::min(1.0, ceiling / std::max({masterPeak, sourcePeak, 1e-12})));

    appendRenderNotes(p, keepSideBass);
    return p;
}

// Expects the final readings, so it runs after the last attempt, and adds to a note about a dense
// source that may already be there. Its limits of 6 dB of limiting and 1 LU of miss match those in
// checkMaster.
void appendRenderNotes(Proposal& p, bool sideBassKept)
{
    if (p.sourceReading.nearFullScaleSamples > 0)
        p.notes += "Fuente alcanza 0 dBFS; revisa saturacion. ";
    if (p.largestLimiterDb > 6.0f)
        p.notes += "Limitacion alta: baja Objetivo. ";
    if (std::fabs(p.masterReading.integratedLufs - p.targetLufs) > 1.0f)
        p.notes += "Objetivo LUFS no alcanzado. ";
    if (p.sourceReading.correlation < 0.0)
        p.notes += "Revisa mono. ";
    if (sideBassKept)
        p.notes += "Graves en contrafase: subgrave sin centrar. ";
    p.notes += "Comparar a igual volumen antes de elegir. ";
}

int installProposals(Proposal& p0, Proposal& p1, Proposal& p2, float ceilingDb)
{
    Proposal* const all[kProposalCount] = {&p0, &p1, &p2};
    const double sourceLufs = p0.sourceReading.integratedLufs;
    double common = sourceLufs;
    // The quietest of the source and the three masters sets the common loudness, so every master
    // is turned down or left alone. With the source at -18 LUFS and masters at -16, -12 and -10,
    // the masters get -2, -6 and -8 dB.
    for (const Proposal* p : all)
        common = std::min(common, static_cast<double>(p->masterReading.integratedLufs));

    // The highest peak any of the four signals would reach at the common loudness.
    double worst = std::pow(10.0, (p0.sourceReading.samplePeakDb + common - sourceLufs) / 20.0);
    for (const Proposal* p : all)
        worst = std::max(worst, std::pow(10.0, (p->truePeakDb + common - p->masterReading.integratedLufs) / 20.0));
    // The same extra reduction goes to all the masters, which keeps them equally loud while the
    // highest peak stays at or under the ceiling.
    const double headroom = std::min(1.0, std::pow(10.0, ceilingDb / 20.0) / std::max(worst, 1e-12));
    for (Proposal* p : all)
        p->playbackGain =
            static_cast<float>(std::pow(10.0, (common - p->masterReading.integratedLufs) / 20.0) * headroom);

    // Suggests index 1 only if that master was limited, clipped and flattened within these bounds
    // and did not end with negative correlation; otherwise index 0. Index 2 is not returned.
    const bool balancedIsSafe = p1.largestLimiterDb <= 5.0f && p1.largestClipDb <= 4.0f
                                && p1.sourceReading.crestDb - p1.masterReading.crestDb <= 4.0f
                                && !(p1.masterReading.correlation < 0.0);
    return balancedIsSafe ? 1 : 0;
}

MasterChecks checkMaster(const Proposal& p)
{
    const LoudnessReading& src = p.sourceReading;
    const LoudnessReading& mst = p.masterReading;
    MasterChecks c;
    c.dynamics = p.largestLimiterDb <= 6.0f && p.largestClipDb <= 4.0f && mst.crestDb >= 6.0f
                 && src.crestDb - mst.crestDb <= 5.0f;
    c.level = std::fabs(mst.integratedLufs - p.targetLufs) <= 1.0f;
    c.stereo = mst.correlation >= 0.0;
    // A master scaled down to the ceiling sits exactly on it, so the small margin keeps rounding
    // in the conversion to dB from failing it.
    c.truePeak = p.truePeakDb <= p.ceilingDb + 0.05f;
    return c;
}

std::string formatMasterChecks(const Proposal& p)
{
    const LoudnessReading& src = p.sourceReading;
    const LoudnessReading& mst = p.masterReading;
    const MasterChecks checks = checkMaster(p);
    const bool dynamicsOk = checks.dynamics;
    const bool levelOk = checks.level;
    const bool stereoOk = checks.stereo;
    const bool allOk = checks.all();

    std::ostringstream out;
    // The same text in every host, whatever process-wide locale it set: decimal point, no grouping.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1);
    out << "\nVERIFICACION DEL MASTER\n";
    out << "Estado: " << (allOk ? "OBJETIVOS MEDIDOS CUMPLIDOS; REVISAR ESCUCHA" : "REVISAR LOS AVISOS ANTES DE ENTREGAR")
        << "\n";
    out << "Sonoridad " << src.integratedLufs << " -> " << mst.integratedLufs << " LUFS | Objetivo aplicado "
        << p.targetLufs << "\n";
    out << "Pico reconstruido estimado " << p.truePeakDb << " dBFS | Limitador max. " << p.largestLimiterDb << " dB\n";
    out << "Recorte suave max. " << p.largestClipDb << " dB | Cresta " << src.crestDb << " -> " << mst.crestDb
        << " dB\n";
    if (!levelOk)
        out << "NIVEL: no se alcanzo el objetivo; conserva margen o ajusta la mezcla.\n";
    if (!dynamicsOk)
        out << "DINAMICA: control intenso o cresta baja. Compara con Conservar y baja el objetivo.\n";
    if (!stereoOk)
        out << "ESTEREO: revisa cancelacion mono en la fuente.\n";
    // The notes gathered during the build follow the warnings, so a caller that changes p.notes
    // changes this text too.
    out << p.notes;
    out << "\nMediciones orientativas, no certificadas. No califican la calidad artistica.\n";
    return out.str();
}

std::string formatVerification(const Proposal& p)
{
    // Passes the proposal's own profile, so the tonal correction printed is the one the render
    // used, including one that came from a reference.
    return formatDiagnosis(p.analysis, p.genre, p.profile) + formatMasterChecks(p);
}

} // namespace kelvora
