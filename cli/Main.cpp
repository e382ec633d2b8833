// kelvora: the offline mastering engine from the command line. Exit codes: 0 success,
// 1 the engine refused or failed (its Spanish message on stderr, nothing left behind),
// 2 usage error. Results go to stdout, messages and the progress bar to stderr.
#include "Audio.hpp"
#include "ChainSettings.hpp"
#include "DemoMix.hpp"
#include "MasterJob.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "ParameterTable.hpp"
#include "Proposal.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace kelvora;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* const kHelp =
    "kelvora: masterizacion offline de Kelvora Master\n"
    "\n"
    "Uso:\n"
    "  kelvora master MEZCLA.wav [-o CARPETA] [--reference REF.wav] [--SIMBOLO VALOR ...] [-q]\n"
    "  kelvora analyse MEZCLA.wav [--genre N] [-q]\n"
    "  kelvora measure ARCHIVO.wav ... [--json]\n"
    "  kelvora demo [-o CARPETA] [--seconds S] [--mix-only] [-q]\n"
    "  kelvora --help\n"
    "\n"
    "master   Genera las tres propuestas (CONSERVAR, EQUILIBRAR, IMPACTAR) en paralelo y\n"
    "         escribe en CARPETA (por defecto, la carpeta de la mezcla):\n"
    "           <nombre>-conservar.wav, <nombre>-equilibrar.wav, <nombre>-impactar.wav\n"
    "             (PCM 24 bits estereo, mismo sample rate que la mezcla)\n"
    "           <nombre>-informe.txt (diagnostico, verificacion de cada propuesta y la\n"
    "             propuesta recomendada)\n"
    "         Se escriben los cuatro archivos o ninguno. Nunca sobrescribe la mezcla ni la\n"
    "         referencia (tambien a traves de enlaces).\n"
    "         --reference REF.wav  referencia tonal (con reference_use 1 orienta el perfil)\n"
    "analyse  Imprime el diagnostico de la mezcla. --genre N elige el genero (0-5).\n"
    "measure  Una linea por archivo: sonoridad integrada (LUFS), pico de muestra (dBFS),\n"
    "         pico reconstruido estimado (dBFS), cresta (dB), correlacion y duracion (s).\n"
    "         --json da la misma informacion como una lista JSON.\n"
    "demo     Sintetiza una mezcla de demostracion determinista (estereo, unos 30 s:\n"
    "         bateria, bajo, pad y melodia) en CARPETA/kelvora-demo.wav (por defecto la\n"
    "         carpeta actual, que se crea si no existe) y la masteriza como 'master'.\n"
    "         --seconds S cambia la duracion (3-600); --mix-only solo escribe la mezcla.\n"
    "\n"
    "Ajustes (master; los 25 parametros de entrada por su simbolo):\n"
    "%s"
    "  Un valor fuera de rango se ajusta al rango con un aviso; los enteros se redondean.\n"
    "  genre: 0 GENERAL, 1 URBANO, 2 TRAP / RAP, 3 POP, 4 ACUSTICO, 5 ELECTRONICA.\n"
    "  style se ignora: master genera siempre los tres estilos. compare, bypass, mono,\n"
    "  learn, play y loop no afectan al render.\n"
    "\n"
    "Opciones comunes:\n"
    "  -q         sin barra de progreso ni resumen (la barra solo aparece si stderr es un\n"
    "             terminal)\n"
    "  -h, --help esta ayuda\n"
    "\n"
    "Codigos de salida: 0 correcto; 1 el motor rechaza o falla (mensaje en stderr, no queda\n"
    "ningun archivo a medias); 2 error de uso.\n";

void printHelp()
{
    std::string table;
    char line[160];
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const ParameterInfo& p = kParameterTable[i];
        std::snprintf(line, sizeof line, "  --%-14s %-28s %g a %g %s (por defecto %g)\n", p.symbol, p.name,
                      static_cast<double>(p.minimum), static_cast<double>(p.maximum), p.unit,
                      static_cast<double>(p.defaultValue));
        table += line;
    }
    std::printf(kHelp, table.c_str());
}

// Draws "[#####.....]  50%" on stderr, redrawn from its own thread, only on a terminal.
class ProgressBar {
public:
    ProgressBar(bool enabled, std::function<float()> read)
        : enabled(enabled && ::isatty(STDERR_FILENO)), read(std::move(read))
    {
        if (this->enabled)
            thread = std::thread([this] {
                while (!stop.load()) {
                    draw(this->read());
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }
    ~ProgressBar() { finish(); }

    void finish()
    {
        if (!enabled)
            return;
        stop.store(true);
        if (thread.joinable())
            thread.join();
        std::fprintf(stderr, "\r%60s\r", "");
        std::fflush(stderr);
        enabled = false;
    }

private:
    static void draw(float percent)
    {
        const int width = 40;
        const float p = std::fmin(std::fmax(percent, 0.0f), 100.0f);
        const int filled = static_cast<int>(p * width / 100.0f);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        std::fprintf(stderr, "\r[%s] %3d%%", bar.c_str(), static_cast<int>(p));
        std::fflush(stderr);
    }

    bool enabled;
    std::function<float()> read;
    std::atomic<bool> stop{false};
    std::thread thread;
};

bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

// Stores one --SYMBOL VALUE into the settings, limited to the parameter's range.
void applySetting(ChainSettings& settings, uint32_t index, const std::string& valueText)
{
    const char* symbol = kParameterTable[index].symbol;
    double value = 0.0;
    if (!parseNumber(valueText, value))
        throw UsageError(std::string("valor no numerico para --") + symbol + ": '" + valueText + "'");
    const float given = static_cast<float>(value);
    const float limited = limitParameterValue(index, given);
    if (limited != given || static_cast<double>(given) != value)
        std::fprintf(stderr, "Aviso: --%s %s se ajusta a %g (rango %g a %g).\n", symbol, valueText.c_str(),
                     static_cast<double>(limited), static_cast<double>(kParameterTable[index].minimum),
                     static_cast<double>(kParameterTable[index].maximum));
    settings[index] = limited;
}

struct Arguments {
    std::vector<std::string> positional;
    std::string outputDir;
    std::string referencePath;
    ChainSettings settings;
    bool quiet = false;
    bool json = false;
    bool mixOnly = false;
    double seconds = 30.0;
};

// Parses everything after the command word; `allowed` lists the options this command takes
// besides -q ("settings" stands for every --SYMBOL, "genre" for --genre alone).
Arguments parseArguments(const std::vector<std::string>& args, const std::vector<std::string>& allowed)
{
    auto allows = [&](const char* name) {
        for (const std::string& a : allowed)
            if (a == name)
                return true;
        return false;
    };
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError("falta el valor de " + arg);
            return args[++i];
        };
        if (arg == "-q" || arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "-o" && allows("-o")) {
            out.outputDir = value();
            if (out.outputDir.empty())
                throw UsageError("-o necesita una carpeta");
        } else if (arg == "--reference" && allows("--reference")) {
            out.referencePath = value();
            if (out.referencePath.empty())
                throw UsageError("--reference necesita un archivo");
        } else if (arg == "--json" && allows("--json")) {
            out.json = true;
        } else if (arg == "--mix-only" && allows("--mix-only")) {
            out.mixOnly = true;
        } else if (arg == "--seconds" && allows("--seconds")) {
            const std::string& text = value();
            if (!parseNumber(text, out.seconds) || out.seconds < 3.0 || out.seconds > 600.0)
                throw UsageError("--seconds necesita un numero entre 3 y 600");
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const int index = findParameterBySymbol(arg.c_str() + 2);
            const bool isInput = index >= 0 && static_cast<uint32_t>(index) < kInputParameterCount;
            if (isInput && (allows("settings") || (allows("genre") && index == static_cast<int>(kGenre))))
                applySetting(out.settings, static_cast<uint32_t>(index), value());
            else
                throw UsageError("opcion desconocida: " + arg);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError("opcion desconocida: " + arg);
        } else {
            out.positional.push_back(arg);
        }
    }
    return out;
}

void requirePositional(const Arguments& a, std::size_t minimum, std::size_t maximum, const char* what)
{
    if (a.positional.size() < minimum)
        throw UsageError(std::string("falta ") + what);
    if (a.positional.size() > maximum)
        throw UsageError("argumento de mas: " + a.positional[maximum]);
}

void printMasterSummary(const MasterResult& r)
{
    for (int i = 0; i < kProposalCount; ++i) {
        const Proposal& p = r.proposals[i];
        std::printf("%-10s %6.1f LUFS (objetivo %.1f) | pico reconstruido %.1f dBFS -> %s\n", proposalName(i),
                    static_cast<double>(p.masterReading.integratedLufs), static_cast<double>(p.targetLufs),
                    static_cast<double>(p.truePeakDb), r.outputs.masterPaths[i].c_str());
    }
    std::printf("Recomendada: %s\n", proposalName(r.recommended));
    std::printf("Informe: %s\n", r.outputs.reportPath.c_str());
}

MasterResult master(const MasterRequest& request, bool quiet)
{
    std::atomic<float> overall{0.0f};
    ProgressBar bar(!quiet, [&] { return overall.load(); });
    MasterResult result = runMasterJob(request, [&](float percent) { overall.store(percent); });
    bar.finish();
    if (!quiet)
        printMasterSummary(result);
    return result;
}

int commandMaster(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"-o", "--reference", "settings"});
    requirePositional(a, 1, 1, "la mezcla (MEZCLA.wav)");
    MasterRequest request;
    request.mixPath = a.positional[0];
    request.outputDir = a.outputDir;
    request.referencePath = a.referencePath;
    request.settings = a.settings;
    master(request, a.quiet);
    return kExitOk;
}

int commandAnalyse(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"genre"});
    requirePositional(a, 1, 1, "la mezcla (MEZCLA.wav)");
    const ensemble::Audio mix = readWavFile(a.positional[0]);
    CancelFlag never{0};
    ProgressValue progress{0.0f};
    ProgressBar bar(!a.quiet, [&] { return progress.load() * 5.0f; });
    const MixAnalysis analysis = analyseMix(mix, never, progress);
    bar.finish();
    std::fputs(formatDiagnosis(analysis, static_cast<int>(a.settings[kGenre])).c_str(), stdout);
    return kExitOk;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int commandMeasure(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"--json"});
    requirePositional(a, 1, static_cast<std::size_t>(-1), "al menos un archivo WAV");
    int status = kExitOk;
    std::vector<std::string> jsonItems;
    for (const std::string& path : a.positional) {
        try {
            const ensemble::Audio audio = readWavFile(path);
            CancelFlag never{0};
            ProgressValue progress{0.0f};
            const LoudnessReading r = measureBuffer(audio, never, progress, 0.0f, 100.0f);
            const double truePeakDb = 20.0 * std::log10(std::fmax(estimateTruePeak(audio), 3.16228e-5));
            const double seconds = static_cast<double>(audio.frames()) / audio.sampleRate;
            char line[512];
            if (a.json) {
                std::snprintf(line, sizeof line,
                              "{\"integratedLufs\": %.2f, \"samplePeakDb\": %.2f, \"truePeakDb\": %.2f, "
                              "\"crestDb\": %.2f, \"correlation\": %.3f, \"durationSeconds\": %.3f}",
                              static_cast<double>(r.integratedLufs), static_cast<double>(r.samplePeakDb), truePeakDb,
                              static_cast<double>(r.crestDb), r.correlation, seconds);
                jsonItems.push_back("{\"file\": " + jsonString(path) + ", " + (line + 1));
            } else {
                std::snprintf(line, sizeof line,
                              "%.1f LUFS | pico %.1f dBFS | pico reconstruido %.1f dBFS | cresta %.1f dB | "
                              "correlacion %.2f | %.1f s",
                              static_cast<double>(r.integratedLufs), static_cast<double>(r.samplePeakDb), truePeakDb,
                              static_cast<double>(r.crestDb), r.correlation, seconds);
                std::printf("%s: %s\n", path.c_str(), line);
            }
        } catch (const OfflineError& e) {
            std::fprintf(stderr, "kelvora: %s: %s\n", path.c_str(), e.what());
            status = kExitFailed;
        }
    }
    if (a.json) {
        std::printf("[");
        for (std::size_t i = 0; i < jsonItems.size(); ++i)
            std::printf("%s\n  %s", i ? "," : "", jsonItems[i].c_str());
        std::printf("%s]\n", jsonItems.empty() ? "" : "\n");
    }
    return status;
}

int commandDemo(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"-o", "--seconds", "--mix-only"});
    requirePositional(a, 0, 0, "");
    const std::string dir = a.outputDir.empty() ? std::string(".") : a.outputDir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw OfflineError("No se pudo escribir el WAV en esa carpeta.");
    const std::string mixPath = (std::filesystem::path(dir) / "kelvora-demo.wav").string();
    writeWavFile(mixPath, synthesiseDemoMix(44100, a.seconds), 1.0f);
    if (!a.quiet)
        std::printf("Mezcla de demostracion: %s\n", mixPath.c_str());
    if (a.mixOnly)
        return kExitOk;
    MasterRequest request;
    request.mixPath = mixPath;
    request.outputDir = dir;
    master(request, a.quiet);
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args)
        if (arg == "-h" || arg == "--help") {
            printHelp();
            return kExitOk;
        }
    try {
        if (args.empty())
            throw UsageError("falta la orden (master, analyse, measure o demo)");
        const std::string command = args.front();
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (command == "master")
            return commandMaster(rest);
        if (command == "analyse")
            return commandAnalyse(rest);
        if (command == "measure")
            return commandMeasure(rest);
        if (command == "demo")
            return commandDemo(rest);
        throw UsageError("orden desconocida: " + command);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kelvora: %s\nUsa 'kelvora --help' para ver las opciones.\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvora: %s\n", e.what());
        return kExitFailed;
    }
}
