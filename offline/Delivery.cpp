/*
 * Turns the measurements of the written masters into the report's delivery section and works out
 * the figures it needs. The services table is parsed once, on first use, and playbackGain()
 * applies each row to each master's loudness and true peak. Codec results feed both the report's
 * rows and, through noteCodecOvers(), a proposal's notes, where ceilingClearingCodecs() supplies
 * the suggested ceiling.
 */
#include "Delivery.hpp"

#include "NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace kelvora {

// The data file's text, compiled in from data/streaming-services.tsv.
extern const char* const kStreamingServicesData;

namespace {

constexpr float kPeakRuleDb = -1.0f;

// Examples: 2.26 gives "+2.3 dB" and -0.04 gives "0.0 dB". Negative values bring their own minus
// sign from the number text.
std::string signedDb(float db)
{
    // A gain that rounds to zero is shown without a sign.
    const float shown = std::round(db * 10.0f) / 10.0f;
    // Rounding -0.04 yields negative zero, which compares equal to 0.0f and is replaced by plain
    // zero, so no minus sign appears.
    return (shown > 0.0f ? "+" : "") + formatFixed(shown == 0.0f ? 0.0f : shown, 1) + " dB";
}

} // namespace

float ceilingClearingCodecs(const CodecResults& results, float ceilingDb) noexcept
{
    // Starting at the ceiling means results below it, and unchecked ones, leave it untouched.
    float worst = ceilingDb;
    for (const CodecResult& r : results)
        if (r.checked)
            worst = std::max(worst, r.truePeakDb);
    if (worst <= ceilingDb)
        return ceilingDb;
    // Lower by the largest excess, rounded down to the next tenth of a dB.
    return std::floor((ceilingDb - (worst - ceilingDb)) * 10.0f - 1e-3f) / 10.0f;
}

std::vector<StreamingService> parseStreamingServices(const std::string& text)
{
    std::vector<StreamingService> services;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Empty fields between tabs are kept, so a row with a missing value still has its columns
        // in place; what follows the last tab is added after the loop.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        if (fields.size() != 4 || fields[0].empty())
            throw std::invalid_argument("streaming services: four tab-separated fields expected: " + line);
        StreamingService s;
        s.name = fields[0];
        std::size_t used = 0;
        // stof stops at the first character it can't use, so `used` shows whether the whole field
        // was a number: "-14x" stops after three characters and is refused.
        s.referenceLufs = std::stof(fields[1], &used);
        if (used != fields[1].size())
            throw std::invalid_argument("streaming services: bad level: " + line);
        if (fields[2] == "si")
            s.raise = StreamingService::Raise::Yes;
        else if (fields[2] == "no")
            s.raise = StreamingService::Raise::No;
        else if (fields[2] == "pico")
            s.raise = StreamingService::Raise::UnderPeak;
        else
            throw std::invalid_argument("streaming services: bad rule: " + line);
        s.source = fields[3];
        services.push_back(s);
    }
    return services;
}

const std::vector<StreamingService>& streamingServices()
{
    // Initialised on the first call, once even when threads race, and valid until the program
    // ends. A malformed row therefore throws from that first call, and a later call tries the
    // parse again.
    static const std::vector<StreamingService> services = parseStreamingServices(kStreamingServicesData);
    return services;
}

PlaybackGain playbackGain(const StreamingService& service, float masterLufs, float masterTruePeakDb) noexcept
{
    PlaybackGain g;
    // Positive means the master is quieter than the service's reference. A master at -9.5 LUFS
    // against -14 gives -4.5 dB, and such a cut is returned as it is whatever the service's rule.
    g.gainDb = service.referenceLufs - masterLufs;
    if (g.gainDb <= 0.0f)
        return g;
    if (service.raise == StreamingService::Raise::No) {
        g.gainDb = 0.0f;
    } else if (service.raise == StreamingService::Raise::UnderPeak) {
        // A master at -18 LUFS with a true peak of -3 would need +4 dB to reach -14, but has only
        // 2 dB of room, so it gets +2 and is marked as held. A peak already above -1 gives no
        // room, never a negative gain.
        const float room = std::max(0.0f, kPeakRuleDb - masterTruePeakDb);
        if (room < g.gainDb) {
            g.gainDb = room;
            g.heldByPeak = true;
        }
    }
    return g;
}

void noteCodecOvers(Proposal& p, const CodecResults& results)
{
    std::string over;
    for (const CodecResult& r : results)
        if (r.checked && r.overCeiling)
            over += (over.empty() ? "" : ", ") + r.codec + " " + formatFixed(r.truePeakDb, 1) + " dBTP";
    if (over.empty())
        return;
    // The results must have been measured at p.ceilingDb, since the suggested ceiling is worked
    // out from it. The text is appended with a trailing space so further notes can follow, and a
    // second call would add it again.
    p.notes += "Codecs sobre el techo: " + over + "; un techo de " + formatFixed(ceilingClearingCodecs(results, p.ceilingDb), 1)
               + " dBTP lo evitaria. ";
}

// Index i means the same master in d.written, d.codecs and `proposals`, so the three must be
// filled in the same order.
std::string deliveryText(const Delivery& d, const std::array<Proposal, kProposalCount>& proposals)
{
    std::string out = "\nENTREGA\n";
    for (int i = 0; i < kProposalCount; ++i) {
        const WrittenMaster& w = d.written[i];
        const Proposal& p = proposals[i];
        out += std::string(proposalName(i)) + ": " + describeOutput(d.format, w.sampleRate, w.ditherUsed) + " | "
               + formatFixed(p.masterReading.integratedLufs, 1) + " LUFS | pico reconstruido "
               + formatFixed(p.truePeakDb, 1) + " dBFS";
        if (w.trimDb > 0.0f)
            out += " | bajado " + formatFixed(w.trimDb, 2) + " dB tras la conversion para respetar el techo";
        out += "\n";
    }
    // Tells the user when the shaped dither asked for was replaced by TPDF, as writeMaster() does
    // at other rates. The first master's entry stands for the rest.
    if (d.format.bits == OutputBits::Pcm16 && d.format.dither == Dither::Shaped
        && d.written[0].ditherUsed == Dither::Tpdf)
        out += "El dither con forma de ruido solo existe a 44.1 y 48 kHz: se uso TPDF.\n";

    if (d.codecsChecked) {
        out += "\nCODECS DE STREAMING (pico reconstruido tras codificar y decodificar; techo "
               + formatFixed(proposals[0].ceilingDb, 1) + " dBTP)\n";
        for (int i = 0; i < kProposalCount; ++i)
            for (const CodecResult& r : d.codecs[i]) {
                out += std::string(proposalName(i)) + " | " + r.codec + " | " + r.encoder + " | ";
                // An unchecked codec still holds its default peak and zero overs, which would read
                // as a pass if they were printed.
                if (!r.checked) {
                    out += "no comprobado\n";
                    continue;
                }
                out += formatFixed(r.truePeakDb, 1) + " dBTP | " + std::to_string(r.overs)
                       + " muestras sobre el techo | " + (r.overCeiling ? "SUPERA EL TECHO" : "bajo el techo") + "\n";
            }
    }

    out += "\nNORMALIZACION EN STREAMING (ganancia que aplicaria cada servicio al reproducir cada master)\n";
    for (const StreamingService& s : streamingServices()) {
        out += s.name + " (" + formatFixed(s.referenceLufs, 0) + " LUFS):";
        for (int i = 0; i < kProposalCount; ++i) {
            const Proposal& p = proposals[i];
            const PlaybackGain g = playbackGain(s, p.masterReading.integratedLufs, p.truePeakDb);
            // Rounded just as signedDb() does it, so the word agrees with the printed figure:
            // -0.04 dB reads "0.0 dB igual", not "baja".
            const float shown = std::round(g.gainDb * 10.0f) / 10.0f;
            out += std::string(i == 0 ? " " : " | ") + proposalName(i) + " " + signedDb(g.gainDb)
                   + (shown > 0.0f ? " sube" : shown < 0.0f ? " baja" : " igual")
                   + (g.heldByPeak ? " (limitado por el pico)" : "");
        }
        out += "\n";
    }
    return out;
}

} // namespace kelvora
