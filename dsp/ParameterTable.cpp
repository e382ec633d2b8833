/*
 * Holds the range, default and symbol of each parameter in one constant table, and answers lookups
 * from it. A parameter's index is its row, so the position found for a symbol is the index that
 * the limiting function takes. Nothing here changes after start-up.
 */
#include "ParameterTable.hpp"

#include <cmath>
#include <cstring>

namespace kelvora {

// The three numbers are minimum, maximum and default. Moving a row changes the index of every row
// it passes. Surplus rows do not compile, but missing ones leave empty entries at the end that the
// symbol search still visits.
const ParameterInfo kParameterTable[kParameterCount] = {
    {"Acercar al perfil", "amount", "%", 0.0f, 100.0f, 70.0f},
    {"Graves", "bass", "dB", -6.0f, 6.0f, 0.0f},
    {"Balance tonal", "tone", "dB", -3.0f, 3.0f, 0.0f},
    {"Aire", "air", "dB", -6.0f, 6.0f, 0.0f},
    {"Cohesion", "glue", "%", 0.0f, 100.0f, 20.0f},
    {"Anchura", "width", "%", 0.0f, 130.0f, 100.0f},
    {"Objetivo", "target", "LUFS", -18.0f, -8.0f, -12.0f},
    {"Techo", "ceiling", "dBFS", -3.0f, -0.5f, -1.3f},
    {"Caracter", "character", "%", 0.0f, 100.0f, 0.0f},
    {"Entrada", "input", "dB", -18.0f, 18.0f, 0.0f},
    {"Salida antes del limitador", "output", "dB", -12.0f, 3.0f, 0.0f},
    {"Propuesta", "style", "", 0.0f, 2.0f, 1.0f},
    {"Original al mismo volumen", "compare", "", 0.0f, 1.0f, 0.0f},
    {"Bypass", "bypass", "", 0.0f, 1.0f, 0.0f},
    {"Analizar canal", "learn", "", 0.0f, 1.0f, 0.0f},
    {"Reproducir WAV", "play", "", 0.0f, 1.0f, 0.0f},
    {"Repetir WAV", "loop", "", 0.0f, 1.0f, 0.0f},
    {"Control de graves", "low_control", "%", 0.0f, 100.0f, 40.0f},
    {"Control de dureza", "harsh_control", "%", 0.0f, 100.0f, 35.0f},
    {"Conservar pegada", "punch", "%", 0.0f, 100.0f, 45.0f},
    {"Maximizacion", "maximize", "%", 0.0f, 100.0f, 65.0f},
    {"Escuchar mono", "mono", "", 0.0f, 1.0f, 0.0f},
    {"Subgrave al centro", "bass_mono", "", 0.0f, 1.0f, 1.0f},
    {"Usar referencia tonal", "reference_use", "", 0.0f, 1.0f, 1.0f},
    {"Genero orientativo", "genre", "", 0.0f, 5.0f, 0.0f},
    {"Pico entrada", "in_peak", "dBFS", -90.0f, 24.0f, -90.0f},
    {"Pico salida", "out_peak", "dBFS", -90.0f, 24.0f, -90.0f},
    {"Entrada integrada", "in_lufs", "LUFS", -90.0f, 6.0f, -90.0f},
    {"Salida integrada", "out_lufs", "LUFS", -90.0f, 6.0f, -90.0f},
    {"Reduccion maxima", "reduction", "dB", 0.0f, 36.0f, 0.0f},
    {"Progreso", "progress", "%", 0.0f, 100.0f, 0.0f},
    {"Posicion", "position", "%", 0.0f, 100.0f, 0.0f},
    {"Duracion", "duration", "s", 0.0f, 600.0f, 0.0f},
    {"Estado", "status", "", 0.0f, 10.0f, 0.0f},
    {"WAV pendiente", "dirty", "", 0.0f, 1.0f, 1.0f},
    {"Reduccion graves", "low_gr", "dB", 0.0f, 6.0f, 0.0f},
    {"Reduccion dureza", "harsh_gr", "dB", 0.0f, 6.0f, 0.0f},
    {"Recorte de picos", "clip_gr", "dB", 0.0f, 36.0f, 0.0f},
    {"Correlacion", "correlation", "", -1.0f, 1.0f, 1.0f},
};

float limitParameterValue(uint32_t index, float value) noexcept
{
    if (index >= kParameterCount)
        return 0.0f;
    const ParameterInfo& p = kParameterTable[index];
    // Comes before the clamp because fmax drops a NaN and would return the minimum: a NaN for
    // "ceiling" gives its default -1.3, not -3. Infinities also become the default instead of the
    // nearest limit.
    if (!std::isfinite(value))
        value = p.defaultValue;
    value = std::fmin(std::fmax(value, p.minimum), p.maximum);
    // Halves round away from zero, so a "style" of 1.5 would become 2. Rounding after the clamp
    // stays in range as long as the row's limits are whole numbers.
    if (isIntegerParameter(index))
        value = std::round(value);
    return value;
}

// Compares exactly, including case, and returns the first match, so a repeated symbol would hide
// the later row. Check for -1 before using the result as an index.
int findParameterBySymbol(const char* symbol) noexcept
{
    if (symbol == nullptr)
        return -1;
    for (uint32_t i = 0; i < kParameterCount; ++i)
        if (std::strcmp(kParameterTable[i].symbol, symbol) == 0)
            return static_cast<int>(i);
    return -1;
}

} // namespace kelvora
