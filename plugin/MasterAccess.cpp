// The editor's direct reads: parameters, the info text, and the two report pages. The live
// channel report is built from the run loop's snapshot without any lock; the file report
// is built under workerMutex so the active proposal cannot be replaced meanwhile.
#include "KelvoraPlugin.hpp"

#include "NumberText.hpp"

namespace kelvora {

namespace {

// Out-of-range indices are clamped to the nearest name, so -1 gives the first and 5 the third, and
// the array is never read past its ends.
const char* programName(int index) noexcept
{
    return kProgramNames[index < 0 ? 0 : (index > 2 ? 2 : index)];
}

// One number with the given decimals between two fixed texts, "." as decimal point.
void appendFixed(std::string& text, const char* before, double value, int decimals, const char* after)
{
    text += before;
    text += formatFixed(value, decimals);
    text += after;
}

} // namespace

float KelvoraPlugin::readParameter(uint32_t index) const
{
    return getParameterValue(index);
}

std::string KelvoraPlugin::readInfo() const
{
    const String info = getState("info");
    return std::string(info.buffer());
}

std::string KelvoraPlugin::readReport(bool fileReport) const
{
    if (!fileReport)
        return liveChannelReport();
    // The lock is held until the text is complete, because fileReportText also reads
    // recommendedProposal and diagnosisText, which workerMutex guards.
    std::lock_guard<std::mutex> lock(workerMutex);
    return fileReportText();
}

std::string KelvoraPlugin::fileReportText() const
{
    const Proposal* active = activeProposal.load();
    // An active proposal is reported only while the settings still match it; once dirty is set,
    // the text falls back to the last diagnosis with a hint to generate again.
    if (active != nullptr && dirty.load() == 0) {
        std::string text = "PROPUESTA: ";
        text += programName(static_cast<int>(params[kStyle].load()));
        text += " | RECOMENDADA: ";
        text += programName(recommendedProposal);
        text += "\n";
        text += formatVerification(*active);
        return text;
    }
    if (diagnosisText.empty())
        return "Carga un WAV y pulsa ANALIZAR. El original se conserva.";
    return diagnosisText
           + "\nLos controles cambiaron o aun no hay master verificado. Genera las propuestas.";
}

std::string KelvoraPlugin::liveChannelReport() const
{
    float v[kSnapshotSize] = {};
    bool measured = false;
    // An odd counter means a write is under way, and a counter that moved during the copy means
    // old and new values may be mixed; either uses up one of three attempts. A copy that starts
    // and ends at 6 is accepted, one that starts at 6 and ends at 8 is not. The bounded loop keeps
    // the editor from waiting on the audio thread.
    for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
        const uint32_t seq = liveSnapshotSeq.load();
        if ((seq & 1u) != 0)
            continue;
        for (uint32_t i = 0; i < kSnapshotSize; ++i)
            v[i] = liveSnapshot[i].load();
        measured = liveSnapshotSeq.load() == seq;
    }

    // These positions are a contract with the code that writes the snapshot, so both sides must
    // change together.
    const float inLufs = v[0], outLufs = v[1], inPeak = v[2], outPeak = v[3];
    const float inCrest = v[4], outCrest = v[5], inCorr = v[6], outCorr = v[7];
    const float inNearFull = v[8], seconds = v[10];

    // A failed copy, less than 3 s of measurement or an input below -60 LUFS gives the prompt
    // instead of figures; exactly 3.0 s at -60.0 LUFS already gives the full report.
    if (!measured || seconds < 3.0f || inLufs < -60.0f)
        return "CANAL MASTER\nReproduce musica para medir. Pulsa ANALIZAR 20 s con verso y coro.\n"
               "La medicion parcial no certifica toda la cancion.";

    std::string t;
    t.reserve(1024);
    appendFixed(t, "CANAL MASTER / MEDICION PARCIAL DE ", seconds, 1, " s\n");
    appendFixed(t, "Sonoridad entrada/salida: ", inLufs, 1, "");
    appendFixed(t, " / ", outLufs, 1, " LUFS\n");
    appendFixed(t, "Picos de muestra entrada/salida: ", inPeak, 1, "");
    appendFixed(t, " / ", outPeak, 1, " dBFS\n");
    appendFixed(t, "Cresta entrada/salida: ", inCrest, 1, "");
    appendFixed(t, " / ", outCrest, 1, " dB\n");
    appendFixed(t, "Correlacion entrada/salida: ", inCorr, 2, "");
    appendFixed(t, " / ", outCorr, 2, "\n");
    if (inNearFull > 0.0f)
        t += "REVISAR: la entrada alcanza escala completa; comprueba saturacion previa.\n";
    // A negative correlation means the channels are largely in opposite phase, so summing them to
    // mono cancels part of the signal.
    if (outCorr < 0.0f)
        t += "REVISAR: posible cancelacion en mono.\n";
    // The reduction, and the profile flag below, are read directly from their atomics rather than
    // from the snapshot, so they can be newer than the other figures.
    appendFixed(t, "Reduccion de limitador actual: ", params[kReduction].load(), 1, " dB\n");
    t += "Perfil: ";
    t += published.valid.load() ? "analizado" : "sin analizar";
    t += ". Revisa verso y coro, no solo la intro.\n\n"
         "Para diagnostico por secciones y comprobacion del archivo final, usa ARCHIVO WAV.\n"
         "Comparar original igualado y escuchar en mono sigue siendo necesario.\n"
         "Mediciones orientativas, no certificadas.";
    return t;
}

} // namespace kelvora
