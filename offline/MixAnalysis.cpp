/*
 * Scans a stereo mix for loudness, DC, balance and the spread of its 3 s sections, and turns the
 * finished figures into Spanish text. The shorter overloads of analyseMix lead to the one that
 * takes an AudioSource. It makes two passes, each with its own reader and its own sums, so they
 * can run side by side, and combines the sums once both are done. measureSource is the lighter
 * single scan with just a meter. The text functions touch no audio: they print a MixAnalysis with
 * the tonal correction of a ChannelProfile, computed from the genre's target when the caller gives
 * none.
 */
#include "MixAnalysis.hpp"

#include "Biquad.hpp"
#include "ChannelProfile.hpp"
#include "NumberText.hpp"
#include "OfflineError.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <vector>

namespace kelvora {

namespace {

// Cancellation and progress are checked this often, so a scan never spends more than a
// fraction of a millisecond between checks and the atomics stay out of the hot path.
constexpr std::size_t kCheckInterval = 16384;

// Frames de-interleaved and pushed at a time: small enough to stay in the first-level cache.
constexpr std::size_t kChunk = 2048;

// Copies `count` interleaved stereo frames into two arrays.
void deinterleave(const float* frame, std::size_t count, float* left, float* right)
{
    for (std::size_t k = 0; k < count; ++k) {
        left[k] = frame[2 * k];
        right[k] = frame[2 * k + 1];
    }
}

// The frames i in [from, to) at which a scan checks the cancel flag and publishes progress.
template <typename Check>
void checkpoints(std::size_t from, std::size_t to, Check check)
{
    // Rounds `from` up to the next multiple of the interval, so the frames checked depend on their
    // place in the file and not on how a scan cuts it into runs. With runs of 2048 frames, the run
    // at 0 checks frame 0, the runs at 2048 to 14336 check nothing, and the run at 16384 checks
    // again.
    for (std::size_t i = (from + kCheckInterval - 1) / kCheckInterval * kCheckInterval; i < to; i += kCheckInterval)
        check(i);
}

} // namespace

MixAnalysis analyseMix(const ensemble::Audio& mix, const CancelFlag& cancel, ProgressValue& progress)
{
    // The null pointer skips the low-band filtering, and the empty RunBoth makes the two passes
    // run in turn on the calling thread.
    return analyseMix(AudioSource::borrow(mix), cancel, progress, nullptr, {});
}

MixAnalysis analyseMix(const ensemble::Audio& mix, const CancelFlag& cancel, ProgressValue& progress,
                       double* lowBandCorrelation, const RunBoth& runBoth)
{
    return analyseMix(AudioSource::borrow(mix), cancel, progress, lowBandCorrelation, runBoth);
}

MixAnalysis analyseMix(const AudioSource& mix, const CancelFlag& cancel, ProgressValue& progress,
                       double* lowBandCorrelation, const RunBoth& runBoth, std::size_t ioFrames)
{
    MixAnalysis result;
    const std::size_t frames = static_cast<std::size_t>(mix.frames());
    // Without frames or a rate, the means, the duration and the section arithmetic below would
    // divide by zero, so the result keeps its defaults. The correlation is still written, so the
    // caller does not read an unset value.
    if (frames == 0 || mix.sampleRate() == 0) {
        if (lowBandCorrelation != nullptr)
            *lowBandCorrelation = 0.0;
        return result;
    }
    const double rate = static_cast<double>(mix.sampleRate());

    // Two passes that read the mix independently: the whole-file reading with the DC and
    // balance sums (it also polls the cancel flag and reports progress), and the 3 s sections
    // with the low-band correlation. The meters take runs of frames, the same sums as frame
    // by frame.
    LoudnessMeter whole;
    whole.reset(rate);
    // Summed in double: over millions of samples a float total would lose the small offsets that
    // the DC means are meant to show.
    double sumL = 0.0, sumR = 0.0, sumLL = 0.0, sumRR = 0.0;
    auto wholePass = [&] {
        AudioSource::Reader reader = mix.reader(ioFrames);
        float frame[2 * kChunk], left[kChunk], right[kChunk];
        for (std::size_t i = 0; i < frames; i += kChunk) {
            const std::size_t n = std::min(kChunk, frames - i);
            checkpoints(i, i + n, [&](std::size_t at) {
                if (cancel.load())
                    throw OfflineError("Analisis cancelado.");
                // Only this pass stores progress, so two passes running at once cannot make it
                // jump back. It stays just under 20, because `at` is below `frames`: in a mix of
                // 1000000 frames the second check stores 16384 * 20 / 1000000 = 0.33.
                progress.store(static_cast<float>(static_cast<double>(at) * 20.0 / static_cast<double>(frames)));
            });
            reader.readExactly(frame, n);
            deinterleave(frame, n, left, right);
            whole.pushRun(2, left, right, static_cast<uint32_t>(n));
            for (std::size_t k = 0; k < n; ++k) {
                const double l = left[k], r = right[k];
                sumL += l;
                sumR += r;
                sumLL += l * l;
                sumRR += r * r;
            }
        }
    };

    const uint32_t sectionLength = 3u * mix.sampleRate();
    std::vector<float> sectionLufs;
    // One more than the full sections, for a shorter one at the end: 10 s at 48 kHz is 480000 /
    // 144000 = 3 full sections and a fourth of 1 s.
    sectionLufs.reserve(frames / std::max<uint32_t>(sectionLength, 1) + 1);
    // Low band (110 Hz one-pole) correlation, for the proposals' bass centring.
    const double lowCoeff = onePoleFromCutoff(110.0, rate);
    // These filter states and sums are not reset where a section ends, so the correlation
    // describes the low band of the whole mix as one continuous signal.
    double lowL = 0.0, lowR = 0.0, lowLR = 0.0, lowLL = 0.0, lowRR = 0.0;
    auto sectionPass = [&] {
        // Only the sections' loudness is read.
        LoudnessMeter section;
        section.bandsAndDc = false;
        section.reset(rate);
        AudioSource::Reader reader = mix.reader(ioFrames);
        float frame[2 * kChunk], left[kChunk], right[kChunk];
        // A run never crosses the end of a section, where the meter is read and restarted.
        for (std::size_t i = 0; i < frames;) {
            // At 44.1 kHz a section is 132300 frames. The run that starts at 131072 is cut to 1228
            // frames instead of 2048, and the next one starts exactly on the new section.
            const std::size_t sectionEnd = (i / sectionLength + 1) * static_cast<std::size_t>(sectionLength);
            const std::size_t n = std::min({kChunk, frames - i, sectionEnd - i});
            checkpoints(i, i + n, [&](std::size_t) {
                if (cancel.load())
                    throw OfflineError("Analisis cancelado.");
            });
            reader.readExactly(frame, n);
            deinterleave(frame, n, left, right);
            section.pushRun(2, left, right, static_cast<uint32_t>(n));
            if (lowBandCorrelation != nullptr)
                for (std::size_t k = 0; k < n; ++k) {
                    lowL += (left[k] - lowL) * lowCoeff;
                    lowR += (right[k] - lowR) * lowCoeff;
                    lowLR += lowL * lowR;
                    lowLL += lowL * lowL;
                    lowRR += lowR * lowR;
                }
            i += n;
            // The last, shorter section is judged like the full ones.
            if (i % sectionLength == 0 || i == frames) {
                const LoudnessReading r = section.read();
                // Silent or nearly silent sections are left out, because a quiet intro or a gap
                // would otherwise widen the variation between the sections that are heard.
                if (r.integratedLufs > -60.0f)
                    sectionLufs.push_back(r.integratedLufs);
                section.reset(rate);
            }
        }
    };
    if (runBoth) {
        // Both tasks capture locals of this function by reference, so `runBoth` must not return
        // while either is still running. A cancellation thrown in a pass leaves from here, before
        // any sum is turned into a result.
        runBoth(wholePass, sectionPass);
    } else {
        wholePass();
        sectionPass();
    }

    result.reading = whole.read();
    result.durationSeconds = static_cast<double>(frames) / rate;
    const double n = static_cast<double>(frames);
    result.dcLeft = sumL / n;
    result.dcRight = sumR / n;
    // The floors keep the logarithm finite: two silent channels read 0 dB, and one silent channel
    // gives a very large but printable value. Twice the energy on the left reads about +3 dB.
    result.balanceDb = 10.0 * std::log10(std::max(sumLL, 1e-20) / std::max(sumRR, 1e-20));
    // Identical low bands give 1, inverted ones give -1, and a silent low band gives 0 through the
    // floor.
    if (lowBandCorrelation != nullptr)
        *lowBandCorrelation = lowLR / std::sqrt(std::max(lowLL * lowRR, 1e-30));

    std::sort(sectionLufs.begin(), sectionLufs.end());
    result.audibleSections = static_cast<uint32_t>(sectionLufs.size());
    if (sectionLufs.size() >= 2) {
        const double m = static_cast<double>(sectionLufs.size() - 1);
        // Takes the spread between about the 10th and 90th percentiles, so one odd section does
        // not decide it. With 20 sections `m` is 19, and the indices 17.1 and 1.9 are cut to 17
        // and 1. With two sections both indices are 0 and the variation is 0.
        const auto high = static_cast<std::size_t>(0.9 * m);
        const auto low = static_cast<std::size_t>(0.1 * m);
        result.sectionVariationLu = sectionLufs[high] - sectionLufs[low];
    }
    return result;
}

LoudnessReading measureBuffer(const ensemble::Audio& audio, const CancelFlag& cancel,
                              ProgressValue& progress, float fromPercent, float toPercent)
{
    return measureSource(AudioSource::borrow(audio), cancel, progress, fromPercent, toPercent);
}

LoudnessReading measureSource(const AudioSource& source, const CancelFlag& cancel, ProgressValue& progress,
                              float fromPercent, float toPercent, std::size_t ioFrames,
                              const std::function<void(const float*, std::size_t)>& tap)
{
    LoudnessMeter meter;
    meter.reset(static_cast<double>(source.sampleRate()));
    const std::size_t frames = static_cast<std::size_t>(source.frames());
    AudioSource::Reader reader = source.reader(ioFrames);
    float frame[2 * kChunk], left[kChunk], right[kChunk];
    for (std::size_t i = 0; i < frames; i += kChunk) {
        const std::size_t n = std::min(kChunk, frames - i);
        checkpoints(i, i + n, [&](std::size_t at) {
            if (cancel.load())
                throw OfflineError("Trabajo cancelado.");
            progress.store(fromPercent + static_cast<float>(static_cast<double>(at) * (toPercent - fromPercent)
                                                            / static_cast<double>(frames)));
        });
        reader.readExactly(frame, n);
        // The tap is handed the read buffer itself, which the next run overwrites, so it must copy
        // whatever it wants to keep.
        if (tap)
            tap(frame, n);
        deinterleave(frame, n, left, right);
        meter.pushRun(2, left, right, static_cast<uint32_t>(n));
    }
    return meter.read();
}

std::string formatCorrectionDb(float correctionDb)
{
    // Rounded first, so that a value that rounds to zero prints as +0.0, never -0.0.
    double tenths = std::round(static_cast<double>(correctionDb) * 10.0);
    // -0.04 dB becomes -0.4 tenths and rounds to -0.0, which compares equal to 0.0 and is replaced
    // by it. A NaN or an infinity also prints as +0.0.
    if (tenths == 0.0 || !std::isfinite(tenths))
        tenths = 0.0;
    return formatFixed(tenths / 10.0, 1, true);
}

std::string formatToneCorrection(const float correctionDb[4])
{
    std::string line = "Correccion tonal (graves/medios bajos/medios/agudos): ";
    for (int k = 0; k < 4; ++k)
        line += (k > 0 ? " / " : "") + formatCorrectionDb(correctionDb[k]);
    return line + " dB";
}

std::string formatDiagnosis(const MixAnalysis& a, int genre)
{
    return formatDiagnosis(a, genre, computeSourceProfile(a.reading, genreTargetReading(genre)));
}

std::string formatDiagnosis(const MixAnalysis& a, int genre, const ChannelProfile& profile)
{
    std::ostringstream out;
    // The same text in every host, whatever process-wide locale it set: decimal point, no grouping.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1);
    out << "DIAGNOSTICO DE LA MEZCLA\n";
    const LoudnessReading& r = a.reading;
    // Returns before any figure is printed, so for such a mix `profile` is not used at all.
    if (r.integratedLufs < -60.0f || r.frames == 0) {
        out << "No hay musica suficiente. Comprueba el archivo y su nivel.\n";
        return out.str();
    }
    out << "Duracion " << a.durationSeconds << " s | Genero elegido: " << genreName(genre) << "\n";
    out << "Sonoridad " << r.integratedLufs << " LUFS | Pico de muestra " << r.samplePeakDb << " dBFS\n";
    out << "Cresta " << r.crestDb << " dB | Correlacion " << std::setprecision(2) << r.correlation
        << std::setprecision(1) << " | Balance L/R " << a.balanceDb << " dB\n";
    out << "Variacion entre tramos de 3 s: " << a.sectionVariationLu << " LU (" << a.audibleSections
        << " tramos audibles; no es LRA certificada).\n";

    if (r.nearFullScaleSamples > 0)
        out << "REVISAR: muestras cerca de 0 dBFS. Puede venir limitada o saturada; no se repara informacion perdida.\n";
    if (r.correlation < 0.0)
        out << "REVISAR: correlacion negativa. Escucha en mono y corrige fase en la mezcla.\n";
    if (std::fabs(a.balanceDb) > 3.0)
        out << "REVISAR: diferencia global L/R mayor de 3 dB. Comprueba si el paneo es intencional.\n";
    if (std::fabs(a.dcLeft) > 0.002 || std::fabs(a.dcRight) > 0.002)
        out << "DC: desplazamiento medido. Se propone retirarlo en el master procesado.\n";

    if (r.integratedLufs > -12.0f && r.crestDb < 7.0f)
        out << "PRUDENCIA: fuente densa. Se reduce la compresion/maximizacion automatica y la subida de nivel.\n";
    else
        out << "PUNTO DE PARTIDA: probar Equilibrar; compara con Conservar a igual volumen.\n";

    double total = 0.0;
    for (double e : r.bandEnergy)
        total += e;
    // Keeps the division below defined when all the bands are empty; each then prints as 0.
    total = std::max(total, 1e-20);
    out << "Energia orientativa graves/medios bajos/medios/agudos: ";
    for (int k = 0; k < 4; ++k) {
        if (k > 0)
            out << " / ";
        // Cut to whole percents, not rounded, so the four can add up to less than 100: energies of
        // 1, 1, 1 and 0 print as 33 / 33 / 33 / 0.
        out << static_cast<long long>(r.bandEnergy[k] * 100.0 / total);
    }
    out << " %\n";
    out << formatToneCorrection(profile.bandCorrectionDb) << "\n";
    out << "El genero orienta el perfil; no se detecta con certeza ni determina un objetivo obligatorio.\n";
    return out.str();
}

} // namespace kelvora
