// kelvora: the offline mastering engine from the command line. Exit codes: 0 success,
// 1 the engine refused or failed (its Spanish message on stderr, nothing left behind),
// 2 usage error, 128 + the signal number when SIGINT or SIGTERM stopped the job. Results go
// to stdout, messages and the progress bar to stderr.
#include "Audio.hpp"
#include "BatchJob.hpp"
#include "ChainSettings.hpp"
#include "DemoMix.hpp"
#include "LoudnessHistory.hpp"
#include "MasterJob.hpp"
#include "MixAnalysis.hpp"
#include "OfflineError.hpp"
#include "ParameterTable.hpp"
#include "Proposal.hpp"
#include "StagedOutputs.hpp"
#include "WavReader.hpp"
#include "WavWriter.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

using namespace kelvora;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Set by the first SIGINT or SIGTERM: every job polls it, stops, and removes its own
// staged files. `gSignal` keeps which signal came, for the exit code.
CancelFlag gInterrupt{0};
std::atomic<int> gSignal{0};

// The two signals are blocked in every thread and taken here with sigwait, so the job is
// told through an ordinary flag. A second signal ends the process at once, but never while
// a set of outputs is being moved into place; what it leaves is cleared by the next run.
void startSignalThread()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            if (gSignal.exchange(signal) == 0) {
                gInterrupt.store(1);
                continue;
            }
            std::lock_guard<std::mutex> lock(outputsMoving());
            std::_Exit(128 + signal);
        }
    }).detach();
}

const char* const kHelp =
    "kelvora: masterizacion offline de Kelvora Master\n"
    "\n"
    "Uso:\n"
    "  kelvora master MEZCLA.wav|CARPETA ... [-o CARPETA] [--reference REF.wav] [--album]\n"
    "                 [--no-html] [--SIMBOLO VALOR ...] [-q]\n"
    "  kelvora analyse MEZCLA.wav [--genre N] [-q]\n"
    "  kelvora measure ARCHIVO.wav ... [--json]\n"
    "  kelvora demo [-o CARPETA] [--seconds S] [--mix-only] [--no-html] [-q]\n"
    "  kelvora --help\n"
    "\n"
    "master   Genera las tres propuestas (CONSERVAR, EQUILIBRAR, IMPACTAR) en paralelo y\n"
    "         escribe en CARPETA (por defecto, la carpeta de la mezcla):\n"
    "           <nombre>-conservar.wav, <nombre>-equilibrar.wav, <nombre>-impactar.wav\n"
    "             (PCM 24 bits estereo, mismo sample rate que la mezcla)\n"
    "           <nombre>-informe.txt (diagnostico, verificacion de cada propuesta y la\n"
    "             propuesta recomendada)\n"
    "           <nombre>-informe.html (informe visual: cifras de la mezcla y de cada\n"
    "             propuesta, sonoridad a corto plazo, espectro a igual sonoridad y su\n"
    "             diferencia, reduccion de ganancia del limitador y del recorte suave, y el\n"
    "             informe completo; un solo archivo que abre cualquier navegador sin red)\n"
    "         Se escriben todos los archivos o ninguno: cada uno se escribe primero con un\n"
    "         nombre provisional y al final se colocan todos juntos, ya guardados en el\n"
    "         disco (un corte de luz deja los anteriores o los nuevos); si algo falla, los\n"
    "         archivos anteriores se conservan. Si otra ejecucion coloca sus archivos en la\n"
    "         misma carpeta, se espera a que termine. CARPETA se crea si no existe y se\n"
    "         comprueba que se pueda escribir en ella, y que ninguna salida tenga el nombre de\n"
    "         una carpeta, antes de empezar. Nunca sobrescribe la mezcla ni la referencia\n"
    "         (tambien a traves de enlaces).\n"
    "         --reference REF.wav  referencia tonal (con reference_use 1 orienta el perfil)\n"
    "         --no-html  no escribe el informe visual\n"
    "         Con varias mezclas o una CARPETA (sus archivos .wav por orden de nombre, sin\n"
    "         los masters de una pasada anterior) masteriza una tras otra: un fallo no\n"
    "         detiene las demas, el codigo de salida es 1 si alguna fallo y al final se\n"
    "         imprime una linea por mezcla. Dos mezclas que escribirian los mismos\n"
    "         archivos no se aceptan (la segunda falla).\n"
    "         --album  conserva la sonoridad relativa del disco. El master de la mezcla mas\n"
    "           fuerte llega al objetivo; cada otro tema queda por debajo tanto como su\n"
    "           mezcla estaba por debajo de la mas fuerte: exacto hasta 6 LU, despues la\n"
    "           mitad de cada LU adicional, y nunca mas de 12 LU (mezclas a 18 LU o mas).\n"
    "           CONSERVAR e IMPACTAR siguen la misma regla 1.5 LU por debajo y por encima.\n"
    "           Cada master se genera 0.3 LU por encima de su nivel y se baja con una\n"
    "           ganancia fija; ningun master pasa del techo. Escribe tambien\n"
    "           album-informe.html (cada tema frente al nivel del album) en CARPETA, o en\n"
    "           la primera carpeta dada, o junto a la primera mezcla.\n"
    "analyse  Imprime el diagnostico de la mezcla. --genre N elige el genero (0-5).\n"
    "measure  Una linea por archivo: sonoridad integrada (LUFS), pico de muestra (dBFS),\n"
    "         pico reconstruido estimado (dBFS), cresta (dB), correlacion y duracion (s).\n"
    "         --json da la misma informacion como una lista JSON, con el numero de canales\n"
    "         del archivo, la convencion de canales (\"channelConvention\") y el rango de\n"
    "         sonoridad en LU (\"loudnessRange\", EBU 3342: valores a corto plazo cada 100 ms).\n"
    "         Un archivo mono se mide como si sonara igual en los dos altavoces (\"dual-mono\"),\n"
    "         como piden las reglas del medidor: lee 3 LU mas que una lectura de un solo\n"
    "         canal. Otros medidores pueden leer el mono de un solo canal.\n"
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
    "  -q         sin barra de progreso ni resumen (la barra, con la fase del trabajo, solo\n"
    "             aparece si stderr es un terminal)\n"
    "  -h, --help esta ayuda\n"
    "\n"
    "Codigos de salida: 0 correcto; 1 el motor rechaza o falla (mensaje en stderr, no queda\n"
    "ningun archivo a medias; con varias mezclas, alguna fallo); 2 error de uso; 130 (Ctrl-C) o 143 (SIGTERM) trabajo\n"
    "interrumpido: se cancela y borra sus archivos provisionales. Una segunda senal termina\n"
    "al momento; la siguiente ejecucion en esa carpeta limpia lo que quede.\n";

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

// Draws "[#####.....]  50% phase" on stderr, redrawn from its own thread, only on a terminal.
class ProgressBar {
public:
    ProgressBar(bool enabled, std::function<MasterProgress()> read)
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
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        enabled = false;
    }

private:
    static void draw(const MasterProgress& progress)
    {
        const int width = 30;
        const float p = std::fmin(std::fmax(progress.percent, 0.0f), 100.0f);
        const int filled = static_cast<int>(p * width / 100.0f);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        std::fprintf(stderr, "\r\033[K[%s] %3d%% %s", bar.c_str(), static_cast<int>(p), progress.text.c_str());
        std::fflush(stderr);
    }

    bool enabled;
    std::function<MasterProgress()> read;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The latest progress of a job, handed from its thread to the bar's.
class LatestProgress {
public:
    void store(const MasterProgress& p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest = p;
    }
    MasterProgress load() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }

private:
    mutable std::mutex mutex;
    MasterProgress latest;
};

// Reads a whole decimal number. A number written out in digits but beyond the range of a
// double comes back as an infinity of its sign, for the caller to limit like any other
// large value; "inf", "nan" and trailing text are not numbers.
bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || std::isnan(value))
        return false;
    return std::isfinite(value) || errno == ERANGE;
}

// Stores one --SYMBOL VALUE into the settings, limited to the parameter's range (in double
// precision, so a value beyond float range is limited too, not lost).
void applySetting(ChainSettings& settings, uint32_t index, const std::string& valueText)
{
    const ParameterInfo& row = kParameterTable[index];
    double value = 0.0;
    if (!parseNumber(valueText, value))
        throw UsageError(std::string("valor no numerico para --") + row.symbol + ": '" + valueText + "'");
    const double clamped = std::clamp(value, static_cast<double>(row.minimum), static_cast<double>(row.maximum));
    const float limited = limitParameterValue(index, static_cast<float>(clamped));
    if (clamped != value || limited != static_cast<float>(clamped))
        std::fprintf(stderr, "Aviso: --%s %s se ajusta a %g (rango %g a %g).\n", row.symbol, valueText.c_str(),
                     static_cast<double>(limited), static_cast<double>(row.minimum), static_cast<double>(row.maximum));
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
    bool noHtml = false;
    bool album = false;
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
        } else if (arg == "--no-html" && allows("--no-html")) {
            out.noHtml = true;
        } else if (arg == "--album" && allows("--album")) {
            out.album = true;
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
    if (!r.outputs.visualReportPath.empty())
        std::printf("Informe visual: %s\n", r.outputs.visualReportPath.c_str());
}

MasterResult master(MasterRequest request, bool quiet)
{
    LatestProgress latest;
    ProgressBar bar(!quiet, [&] { return latest.load(); });
    request.cancel = &gInterrupt;
    MasterResult result = runMasterJob(request, [&](const MasterProgress& p) { latest.store(p); });
    bar.finish();
    if (!quiet)
        printMasterSummary(result);
    return result;
}

// Several mixes, a folder or an album: one job per mix, a line per mix at the end.
int masterBatch(const Arguments& a)
{
    BatchRequest request;
    request.inputs = a.positional;
    request.outputDir = a.outputDir;
    request.referencePath = a.referencePath;
    request.settings = a.settings;
    request.visualReport = !a.noHtml;
    request.album = a.album;
    request.cancel = &gInterrupt;
    LatestProgress latest;
    std::unique_ptr<ProgressBar> bar;
    BatchCallbacks callbacks;
    callbacks.onTrack = [&](std::size_t position, std::size_t count, const std::string& path) {
        bar.reset();
        if (!a.quiet)
            std::fprintf(stderr, "(%zu/%zu) %s\n", position, count, path.c_str());
        latest.store(MasterProgress{});
        bar = std::make_unique<ProgressBar>(!a.quiet, [&] { return latest.load(); });
    };
    callbacks.onProgress = [&](const MasterProgress& p) { latest.store(p); };
    callbacks.onFailure = [&](const BatchTrack& t) {
        if (bar)
            bar->finish();
        std::fprintf(stderr, "kelvora: %s: %s\n", t.mixPath.c_str(), t.error.c_str());
    };
    const BatchResult result = runBatch(request, callbacks);
    bar.reset();
    if (!result.albumPageError.empty())
        std::fprintf(stderr, "kelvora: %s: %s\n", result.albumPagePath.c_str(), result.albumPageError.c_str());
    // Also after an interrupt: which mixes were mastered before it, and which were not.
    if (!a.quiet) {
        for (const BatchTrack& t : result.tracks)
            std::printf("%s\n", batchSummaryLine(t).c_str());
        if (!result.albumPagePath.empty() && result.albumPageError.empty())
            std::printf("Album: %s\n", result.albumPagePath.c_str());
    }
    if (gSignal.load() != 0)
        return 128 + gSignal.load();
    return result.failures() > 0 || !result.albumPageError.empty() ? kExitFailed : kExitOk;
}

int commandMaster(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"-o", "--reference", "--no-html", "--album", "settings"});
    requirePositional(a, 1, static_cast<std::size_t>(-1), "la mezcla (MEZCLA.wav o CARPETA)");
    std::error_code ec;
    if (a.album || a.positional.size() > 1 || std::filesystem::is_directory(a.positional[0], ec))
        return masterBatch(a);
    MasterRequest request;
    request.mixPath = a.positional[0];
    request.outputDir = a.outputDir;
    request.referencePath = a.referencePath;
    request.settings = a.settings;
    request.visualReport = !a.noHtml;
    master(request, a.quiet);
    return kExitOk;
}

int commandAnalyse(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"genre"});
    requirePositional(a, 1, 1, "la mezcla (MEZCLA.wav)");
    const ensemble::Audio mix = readWavFile(a.positional[0]);
    ProgressValue progress{0.0f};
    ProgressBar bar(!a.quiet, [&] { return MasterProgress{progress.load() * 5.0f, "analisis"}; });
    const MixAnalysis analysis = analyseMix(mix, gInterrupt, progress);
    bar.finish();
    std::fputs(formatDiagnosis(analysis, static_cast<int>(a.settings[kGenre])).c_str(), stdout);
    return kExitOk;
}

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 if there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left)
{
    const unsigned char c = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF)
            return 0;
    return length;
}

// A JSON string for any bytes: quotes, backslashes and control characters escaped, valid
// UTF-8 kept, and each byte that is not part of valid UTF-8 replaced by U+FFFD. `exact`
// tells whether the text came through unchanged.
std::string jsonString(const std::string& text, bool& exact)
{
    std::string out = "\"";
    exact = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        const std::size_t length = utf8Sequence(bytes + i, text.size() - i);
        if (length == 0) {
            out += "\\ufffd";
            exact = false;
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out + "\"";
}

std::string hexBytes(const std::string& text)
{
    std::string out;
    char buf[4];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

int commandMeasure(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"--json"});
    requirePositional(a, 1, static_cast<std::size_t>(-1), "al menos un archivo WAV");
    int status = kExitOk;
    std::vector<std::string> jsonItems;
    for (const std::string& path : a.positional) {
        if (gInterrupt.load() != 0)
            throw OfflineError("Trabajo cancelado.");
        try {
            std::uint16_t channels = 2;
            const ensemble::Audio audio = readWavFile(path, &channels);
            ProgressValue progress{0.0f};
            const LoudnessReading r = measureBuffer(audio, gInterrupt, progress, 0.0f, 100.0f);
            const double truePeakDb = 20.0 * std::log10(std::fmax(estimateTruePeak(audio), 3.16228e-5));
            const double seconds = static_cast<double>(audio.frames()) / audio.sampleRate;
            char line[512];
            if (a.json) {
                // BS.1770 / EBU 3342 loudness range of the 3 s short-term values every 100 ms.
                const double range = loudnessRange(measureShortTerm(audio, &gInterrupt));
                // A mono file is measured as played on both speakers ("dual-mono").
                std::snprintf(line, sizeof line,
                              "{\"integratedLufs\": %.2f, \"samplePeakDb\": %.2f, \"truePeakDb\": %.2f, "
                              "\"loudnessRange\": %.2f, \"crestDb\": %.2f, \"correlation\": %.3f, "
                              "\"durationSeconds\": %.3f, \"channels\": %u, \"channelConvention\": \"%s\"}",
                              static_cast<double>(r.integratedLufs), static_cast<double>(r.samplePeakDb), truePeakDb,
                              range, static_cast<double>(r.crestDb), r.correlation, seconds,
                              static_cast<unsigned>(channels), channels == 1 ? "dual-mono" : "stereo");
                bool exact = true;
                std::string item = "{\"file\": " + jsonString(path, exact) + ", ";
                // A name that is not valid UTF-8 is also given byte for byte, so it can be found.
                if (!exact)
                    item += "\"fileBytes\": \"" + hexBytes(path) + "\", ";
                jsonItems.push_back(item + (line + 1));
            } else {
                std::snprintf(line, sizeof line,
                              "%.1f LUFS | pico %.1f dBFS | pico reconstruido %.1f dBFS | cresta %.1f dB | "
                              "correlacion %.2f | %.1f s",
                              static_cast<double>(r.integratedLufs), static_cast<double>(r.samplePeakDb), truePeakDb,
                              static_cast<double>(r.crestDb), r.correlation, seconds);
                std::printf("%s: %s\n", path.c_str(), line);
            }
        } catch (const OfflineError& e) {
            if (gInterrupt.load() != 0)
                throw;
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
    const Arguments a = parseArguments(args, {"-o", "--seconds", "--mix-only", "--no-html"});
    requirePositional(a, 0, 0, "");
    const std::string dir = a.outputDir.empty() ? std::string(".") : a.outputDir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        throw OfflineError("No se pudo escribir el WAV en esa carpeta.");
    const std::string mixPath = (std::filesystem::path(dir) / "kelvora-demo.wav").string();
    recoverAbandonedOutputs(dir);
    {
        StagedOutputs mixFile({mixPath});
        writeWavFile(mixFile.stagedPath(0), synthesiseDemoMix(44100, a.seconds), 1.0f, &gInterrupt);
        mixFile.commit();
    }
    if (!a.quiet)
        std::printf("Mezcla de demostracion: %s\n", mixPath.c_str());
    if (a.mixOnly)
        return kExitOk;
    MasterRequest request;
    request.mixPath = mixPath;
    request.outputDir = dir;
    request.visualReport = !a.noHtml;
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
    startSignalThread();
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
        const int caught = gSignal.load();
        return caught != 0 ? 128 + caught : kExitFailed;
    }
}
