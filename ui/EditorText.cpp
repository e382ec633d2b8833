/*
 * Turns the editor's numbers, paths and report text into strings for display, and reads the info
 * text back into fields. The line builders rest on three helpers: formatFixed for numbers,
 * baseName to strip folders and ellipsize to bound the length in bytes. parseInfo goes the other
 * way, taking numbers one after another and stopping at the first it cannot read. The functions
 * keep no changing state between calls, so they can be called in any order.
 */
#include "EditorText.hpp"

#include "NumberText.hpp"

#include <climits>

namespace kelvora {

namespace {

// The integer part of a number read from the info text, limited to the range of int: a cast
// of a value outside it is undefined, and the text may come from anywhere. Not a number: 0.
int wholeNumber(double number) noexcept
{
    // NaN is the one value unequal to itself. It has to be caught first, because both range tests
    // below are false for it and the cast would be reached.
    if (!(number == number))
        return 0;
    if (number >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (number <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(number);
}

} // namespace

std::string baseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    // A path ending in a separator gives an empty string.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ellipsize(const std::string& text, std::size_t limit, std::size_t keep)
{
    if (text.size() <= limit)
        return text;
    // The dots add 3 bytes on top of `keep`, so callers pass a `keep` 3 below `limit`: 42 and 39
    // give at most 42 bytes.
    std::size_t cut = keep < text.size() ? keep : text.size();
    // Cutting inside a UTF-8 sequence would leave an invalid byte for the font renderer.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

std::string formatKnobValue(uint32_t param, float value)
{
    // The parameters listed here show one decimal and the rest show none, so a new parameter with
    // meaningful fractions must be added to the list.
    switch (param) {
    case 1: case 2: case 3: case 6: case 7: case 9: case 10:
        return formatFixed(value, 1, true);
    default:
        return formatFixed(value, 0);
    }
}

std::string formatMeterCaption(const char* caption, float peakDb, float loudnessLufs)
{
    return std::string(caption) + "  " + formatFixed(peakDb, 1) + " dBFS  /  " + formatFixed(loudnessLufs, 1) + " LUFS";
}

std::string formatLimiterValue(float reductionDb)
{
    return formatFixed(reductionDb, 1) + " dB";
}

std::string formatReductionLine(float lowDb, float harshDb, float clipDb, float correlation)
{
    // The minus before the first two values is literal text, so they are passed as positive
    // amounts: 2.5 reads as -2.5 dB.
    return "Graves -" + formatFixed(lowDb, 1) + " dB | Dureza -" + formatFixed(harshDb, 1) + " dB | Recorte "
           + formatFixed(clipDb, 1) + " dB | Correlacion " + formatFixed(correlation, 2, true);
}

std::string formatPositionLine(float positionPercent, float durationSeconds, bool dirty)
{
    return formatFixed(positionPercent, 0) + "% / " + formatFixed(durationSeconds, 1) + " s" + (dirty ? " / GENERAR" : "");
}

std::string formatAnalysisLine(float progressPercent)
{
    return "Analisis: " + formatFixed(progressPercent, 0) + "%  |  Latencia 5 ms + 16 muestras  |  Picos de muestra";
}

std::string formatSeekFraction(double fraction)
{
    return formatFixed(fraction, 8);
}

const char* proposalLabel(int index) noexcept
{
    static const char* const names[3] = {"CONSERVAR", "EQUILIBRAR", "IMPACTAR"};
    // An index outside 0..2 gives an empty string rather than a null pointer, so the result can go
    // straight into a std::string.
    return index >= 0 && index < 3 ? names[index] : "";
}

const char* genreLabel(float genreValue) noexcept
{
    static const char* const names[6] = {"GENERAL", "URBANO", "TRAP / RAP", "POP", "ACUSTICO", "ELECTRONICA"};
    // Negative values and NaN fail the comparison and become 0; 4.9 truncates to 4, and 7 is then
    // brought down to 5, the last name.
    int index = genreValue > 0.0f ? static_cast<int>(genreValue) : 0;
    if (index > 5)
        index = 5;
    return names[index];
}

std::string mixNameLine(const std::string& sourcePath)
{
    if (sourcePath.empty())
        return "Carga tu mezcla estereo o mono (WAV).";
    return ellipsize(baseName(sourcePath), 42, 39);
}

std::string referenceLine(const std::string& referencePath)
{
    if (referencePath.empty())
        return "Perfil tonal equilibrado";
    // The 12-byte prefix counts towards the limit, so a file name of up to 38 bytes is shown
    // whole.
    return ellipsize("Referencia: " + baseName(referencePath), 50, 47);
}

std::string bottomHintLine(const std::string& statusText, const std::string& infoText)
{
    const std::string& shown = statusText.empty() ? infoText : statusText;
    if (shown.empty())
        return "Conservar, Equilibrar o Impactar: tres resultados para comparar a igual volumen.";
    return ellipsize(shown, 118, 115);
}

std::vector<std::string> wrapReport(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final line feed adds no empty line, since `start` then equals the size, but two in a row
    // between lines do give one.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool lastPiece = end == std::string::npos;
        if (lastPiece)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        // Each pass removes at least one byte, so the loop ends. A 250-byte piece without spaces
        // gives 111, 111 and 28 bytes.
        while (piece.size() >= kReportBreakWindow) {
            // The search starts at index 111, so the line broken off has at most 111 bytes; the
            // space itself is dropped.
            const std::size_t space = piece.rfind(' ', kReportBreakWindow - 1);
            if (space != std::string::npos) {
                lines.push_back(piece.substr(0, space));
                piece.erase(0, space + 1);
            } else {
                lines.push_back(piece.substr(0, kReportHardCut));
                piece.erase(0, kReportHardCut);
            }
        }
        lines.push_back(piece);
        start = lastPiece ? text.size() : end + 1;
    }
    return lines;
}

InfoItems parseInfo(const std::string& text)
{
    // Items: status (int), progress, position, duration (floats), dirty, play,
    // profileValid, recommendedProposal (ints), masterVerified (0/1), message.
    InfoItems items;
    const char* p = text.c_str();
    int ints[9] = {};
    for (int i = 0; i < 9; ++i) {
        // The DSP object writes these numbers with "." whatever the host's locale is.
        double number = 0.0;
        const char* end = parseNumber(p, number);
        if (end == p)
            break;
        // Items 1 to 3 are parsed just to move `p` past them, as InfoItems has no fields for them.
        if (i < 1 || i > 3)
            ints[i] = wholeNumber(number);
        p = end;
        items.itemCount = i + 1;
    }
    // A text cut short fills what it can: with seven numbers profileValid is set and
    // recommendedProposal stays 0, so `itemCount` is what tells a real 0 from a default.
    if (items.itemCount >= 7)
        items.profileValid = ints[6];
    if (items.itemCount >= 8)
        items.recommendedProposal = ints[7];
    if (items.itemCount >= 9) {
        items.masterVerified = ints[8];
        items.hasMessage = true;
        // One space is the separator; further spaces belong to the message.
        if (*p == ' ')
            ++p;
        const char* lineEnd = p;
        while (*lineEnd != '\0' && *lineEnd != '\n')
            ++lineEnd;
        items.message.assign(p, lineEnd);
    }
    return items;
}

} // namespace kelvora
