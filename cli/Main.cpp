// kelvora: the offline mastering engine from the command line. Exit codes: 0 success,
// 1 the engine refused or failed (its Spanish message on stderr, nothing left behind),
// 2 usage error, 128 + the signal number when SIGINT or SIGTERM stopped the job. Results go
// to stdout, messages and the progress bar to stderr.
#include "Audio.hpp"
#include "BatchJob.hpp"
#include "ChainSettings.hpp"
#include "ChannelProfile.hpp"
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
#include <tuple>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

using namespace kelvora;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A wrong command line, as opposed to a job that failed. It derives from std::runtime_error, so
// main has to catch it before std::exception to give exit code 2 and the hint about --help.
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
    // New threads inherit the mask of the thread that creates them, so this must run before any
    // other thread exists. A thread started earlier could still receive the signals and die by
    // their default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The set is captured by copy because this function returns while the thread lives on. The
    // thread never leaves its loop, so it is detached, not joined, and ends with the process.
    std::thread([signals] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            // exchange returns the previous value: 0 for the first signal, which asks the job to
            // stop, and non-zero for the next, which ends the process. SIGINT followed by SIGTERM
            // exits with 128 + 15 = 143.
            if (gSignal.exchange(signal) == 0) {
                // Raised after gSignal is stored, so code that stops because of this flag already
                // finds the signal number for its exit code.
                gInterrupt.store(1);
                continue;
            }
            // Waits for a move in progress. The lock is never released, since _Exit runs no
            // destructors, so no other move can begin before the process is gone. _Exit also
            // avoids tearing down statics that working threads may still use.
            std::lock_guard<std::mutex> lock(outputsMoving());
            std::_Exit(128 + signal);
        }
    }).detach();
}

// Used by printHelp as a printf format: the first %s takes the parameter table, the second the
// genre text. A literal percent sign added here has to be written %%. The limits quoted for
// --seconds are typed by hand and must follow the checks in parseArguments.
const char* const kHelp =
    "kelvora: masterizacion offline de Kelvora Master\n"
    "\n"
    "Uso:\n"
    "  kelvora master MEZCLA|CARPETA ... [-o CARPETA] [--reference REF] [--album]\n"
    "                 [--preset cd|streaming] [--format wav|flac|aiff] [--bits 16|24|32f]\n"
    "                 [--rate HZ] [--dither none|tpdf|shaped] [--codec-check]\n"
    "                 [--no-html] [--SIMBOLO VALOR ...] [-q]\n"
    "  kelvora analyse MEZCLA [--genre N] [-q]\n"
    "  kelvora measure ARCHIVO ... [--json]\n"
    "  kelvora demo [-o CARPETA] [--seconds S] [--mix-only] [--no-html] [-q]\n"
    "  kelvora --help\n"
    "\n"
    "master   Genera las tres propuestas (CONSERVAR, EQUILIBRAR, IMPACTAR) en paralelo y\n"
    "         escribe en CARPETA (por defecto, la carpeta de la mezcla):\n"
    "           <nombre>-conservar.wav, <nombre>-equilibrar.wav, <nombre>-impactar.wav\n"
    "             (por defecto PCM 24 bits estereo, mismo sample rate que la mezcla; .flac o\n"
    "             .aiff con --format)\n"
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
    "         Mezclas de 0.1 s a 24 horas, de 16 a 96 kHz. La mezcla se lee del disco por\n"
    "         bloques y cada master se guarda en un archivo temporal sin nombre en CARPETA\n"
    "         hasta escribirse: la memoria no crece con la duracion, pero CARPETA necesita\n"
    "         espacio libre (hasta 21 bytes por muestra de la mezcla). Un WAV de mas de\n"
    "         4 GB se lee como RF64 o W64; un master de mas de 4 GB se escribe como RF64.\n"
    "         La mezcla y la referencia pueden ser WAV, FLAC, AIFF/AIFF-C, W64 o RF64 (PCM\n"
    "         16/24/32 bits o float, mono o estereo). MP3, AAC, Ogg y Opus no se masterizan:\n"
    "         masterizar un archivo con perdida fijaria sus artefactos (measure si los lee).\n"
    "         --reference REF  referencia tonal (con reference_use 1 orienta el perfil)\n"
    "         --no-html  no escribe el informe visual\n"
    "         Entrega (tambien con varias mezclas y con --album):\n"
    "         --format wav|flac|aiff  contenedor de los masters (por defecto wav)\n"
    "         --bits 16|24|32f  profundidad (por defecto 24; 32f es coma flotante, no en FLAC)\n"
    "         --rate HZ  frecuencia de muestreo de los masters (por defecto la de la mezcla),\n"
    "           convertida con libsoxr en su calidad mas alta\n"
    "         --dither none|tpdf|shaped  dither de 16 bits (por defecto tpdf). shaped da forma al\n"
    "           ruido (filtro E de Lipshitz et al.) a 44.1 y 48 kHz; a otras frecuencias usa tpdf\n"
    "           y el informe lo dice\n"
    "         Tras convertir y aplicar dither se mide el archivo escrito; si su pico\n"
    "         reconstruido pasa del techo (mas de 0.001 dB), se vuelve a escribir algo mas bajo.\n"
    "         --preset cd  WAV 16 bits 44100 Hz con dither con forma de ruido\n"
    "         --preset streaming  FLAC 24 bits a la frecuencia de la mezcla y --codec-check\n"
    "           (las opciones dadas cambian lo que fija el preset, en cualquier orden)\n"
    "         --codec-check  codifica cada master en memoria a AAC 256k (codificador de\n"
    "           ffmpeg), MP3 320k (LAME) y Opus 160k (libopus), lo decodifica y mide su pico\n"
    "           reconstruido y las muestras sobre el techo; si alguno lo pasa, la verificacion\n"
    "           lo dice y propone el techo que lo evitaria. Un codificador que falte sale como\n"
    "           no comprobado. Tarda varias veces lo que el resto del trabajo.\n"
    "           --no-codec-check lo quita del preset streaming.\n"
    "         El informe termina con la entrega: formato de cada master, la comprobacion de\n"
    "         codecs y la ganancia que aplicaria cada servicio de streaming (Spotify, Apple\n"
    "         Music, YouTube, Tidal, Amazon Music, Deezer) y si subiria o bajaria el master.\n"
    "         Con varias mezclas o una CARPETA (sus archivos .wav, .flac, .aiff, .w64 y .rf64\n"
    "         por orden de nombre, sin los masters de una pasada anterior) masteriza una\n"
    "         tras otra: un fallo no\n"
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
    "measure  Una linea por archivo (WAV, FLAC, AIFF, W64, RF64, y tambien MP3, Ogg Vorbis\n"
    "         u Opus): sonoridad integrada (LUFS), pico de muestra (dBFS),\n"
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
    "%s"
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

// Builds the parameter and genre parts from the engine's own tables, so a changed range, default
// or target share appears in the help with no edit here.
void printHelp()
{
    std::string table;
    // Shared by both loops. snprintf cuts anything past 159 characters, and the newline would be
    // the first thing lost, so table texts have to stay short enough.
    char line[160];
    for (uint32_t i = 0; i < kInputParameterCount; ++i) {
        const ParameterInfo& p = kParameterTable[i];
        std::snprintf(line, sizeof line, "  --%-14s %-28s %g a %g %s (por defecto %g)\n", p.symbol, p.name,
                      static_cast<double>(p.minimum), static_cast<double>(p.maximum), p.unit,
                      static_cast<double>(p.defaultValue));
        table += line;
    }
    // The genre targets, from the one table the engine steers by.
    std::string genres = "  genre: el reparto de energia al que EQUILIBRAR acerca el tono, en las bandas del\n"
                         "  medidor (graves <150 Hz / medios bajos 150-600 / medios 600-4000 / agudos >4000 Hz),\n"
                         "  medido con ese mismo medidor en musica producida (bandas sonoras de paquetes de\n"
                         "  juegos de Debian; bench/calibrate-genres.sh):\n";
    for (int g = 0; g < kGenreCount; ++g) {
        // Shares are stored as fractions: 0.25 is printed as 25.0 %.
        std::snprintf(line, sizeof line, "    %d %-12s %4.1f / %4.1f / %4.1f / %4.1f %%  %s\n", g, genreName(g),
                      100.0 * kGenreTargetShares[g][0], 100.0 * kGenreTargetShares[g][1],
                      100.0 * kGenreTargetShares[g][2], 100.0 * kGenreTargetShares[g][3], kGenreTargetSources[g]);
        genres += line;
    }
    genres += "  Cada banda se corrige la mitad de su diferencia en dB con el objetivo, como mucho\n"
              "  2.5 dB (1.5 dB en una fuente densa); el informe la muestra en \"Correccion tonal\".\n";
    std::printf(kHelp, table.c_str(), genres.c_str());
}

// Draws "[#####.....]  50% phase" on stderr, redrawn from its own thread, only on a terminal.
class ProgressBar {
public:
    // read is called from the bar's own thread, so it must be safe to call while the job runs, and
    // whatever it refers to must outlive the bar. When stderr is not a terminal no thread is
    // started and finish does nothing.
    ProgressBar(bool enabled, std::function<MasterProgress()> read)
        : enabled(enabled && ::isatty(STDERR_FILENO)), read(std::move(read))
    {
        // Inside the constructor the plain name enabled is the parameter, which knows nothing of
        // the terminal test; this-> picks the member. The same goes for read in the lambda, where
        // the parameter has already been moved from.
        if (this->enabled)
            thread = std::thread([this] {
                const auto start = std::chrono::steady_clock::now();
                while (!stop.load()) {
                    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
                    draw(this->read(), elapsed.count());
                    // Also the longest nap finish may have to wait out before the thread sees
                    // stop.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }
    // Destroying a joinable std::thread terminates the program, so this join is what lets an
    // exception from a job unwind past a live bar.
    ~ProgressBar() { finish(); }

    // Stops and joins the thread before erasing the line, otherwise one more draw could land after
    // the erase. Callers use it ahead of their own output. A repeated call returns at once because
    // enabled is cleared at the end.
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
    static void draw(const MasterProgress& progress, double elapsedSeconds)
    {
        const int width = 30;
        // fmax returns the other argument when one is NaN, so an undefined percentage is drawn as
        // 0. The limits also keep both bar lengths below from going negative.
        const float p = std::fmin(std::fmax(progress.percent, 0.0f), 100.0f);
        // 50 % gives 50 * 30 / 100 = 15 marks and 15 dots. Truncation means the bar is full just
        // at 100: 99.9 gives 29.
        const int filled = static_cast<int>(p * width / 100.0f);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '.');
        const std::string left = timeLeftText(elapsedSeconds, p);
        std::fprintf(stderr, "\r\033[K[%s] %3d%% %s%s%s", bar.c_str(), static_cast<int>(p), progress.text.c_str(),
                     left.empty() ? "" : " | ", left.c_str());
        std::fflush(stderr);
    }

    // Read and written by the owning thread alone; stop is the flag both threads share, hence
    // atomic.
    bool enabled;
    std::function<MasterProgress()> read;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The latest progress of a job, handed from its thread to the bar's.
class LatestProgress {
public:
    // The value carries a text as well as a number, so it is copied under the lock; the bar could
    // otherwise read a string that is being replaced. load returns its own copy, and drawing
    // happens without the lock held.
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
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make the last test accept "inf".
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || std::isnan(value))
        return false;
    // "1e999" overflows to infinity with ERANGE and passes; "inf" gives infinity without ERANGE
    // and is refused. "1e-999" underflows to a finite value and passes.
    return std::isfinite(value) || errno == ERANGE;
}

// Stores one --SYMBOL VALUE into the settings, limited to the parameter's range (in double
// precision, so a value beyond float range is limited too, not lost).
void applySetting(ChainSettings& settings, uint32_t index, const std::string& valueText)
{
    // The index is not checked here; parseArguments lets through only those below
    // kInputParameterCount.
    const ParameterInfo& row = kParameterTable[index];
    double value = 0.0;
    if (!parseNumber(valueText, value))
        throw UsageError(std::string("valor no numerico para --") + row.symbol + ": '" + valueText + "'");
    // Limiting comes before the cast: 1e300 does not fit in a float, but after the clamp it is
    // simply the parameter's maximum.
    const double clamped = std::clamp(value, static_cast<double>(row.minimum), static_cast<double>(row.maximum));
    const float limited = limitParameterValue(index, static_cast<float>(clamped));
    // The second test compares float with float, so the ordinary rounding of 0.1 from double to
    // float raises no warning. A change made by either limiting step does.
    if (clamped != value || limited != static_cast<float>(clamped))
        std::fprintf(stderr, "Aviso: --%s %s se ajusta a %g (rango %g a %g).\n", row.symbol, valueText.c_str(),
                     static_cast<double>(limited), static_cast<double>(row.minimum), static_cast<double>(row.maximum));
    settings[index] = limited;
}

// What the command line said, before it is turned into a request. An empty string means that the
// option was not given, and the commands and deliveryOf rely on that to fall back to a default or
// to the preset.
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
    // Delivery: a preset first, then the options given one by one over it.
    std::string preset;
    std::string format, bits, rate, dither;
    int codecCheck = -1; // -1: as the preset says
};

// The masters' format and the codec check from --preset, --format, --bits, --rate, --dither
// and --codec-check / --no-codec-check; options given override the preset.
std::pair<OutputFormat, bool> deliveryOf(const Arguments& a)
{
    OutputFormat f;
    bool codecCheck = false;
    // The preset fills in f first and the options below overwrite single fields, so their order on
    // the command line has no effect: --bits 24 --preset cd keeps 44100 Hz and shaped dither but
    // writes 24 bits.
    if (a.preset == "cd") {
        f.bits = OutputBits::Pcm16;
        f.sampleRate = 44100;
        f.dither = Dither::Shaped;
    } else if (a.preset == "streaming") {
        f.container = OutputContainer::Flac;
        codecCheck = true;
    } else if (!a.preset.empty()) {
        throw UsageError("--preset necesita cd o streaming");
    }
    if (a.format == "wav")
        f.container = OutputContainer::Wav;
    else if (a.format == "flac")
        f.container = OutputContainer::Flac;
    else if (a.format == "aiff")
        f.container = OutputContainer::Aiff;
    else if (!a.format.empty())
        throw UsageError("--format necesita wav, flac o aiff");
    if (a.bits == "16")
        f.bits = OutputBits::Pcm16;
    else if (a.bits == "24")
        f.bits = OutputBits::Pcm24;
    else if (a.bits == "32f")
        f.bits = OutputBits::Float32;
    else if (!a.bits.empty())
        throw UsageError("--bits necesita 16, 24 o 32f");
    if (!a.rate.empty()) {
        double hz = 0.0;
        // parseNumber lets an overflowing number through as infinity, and the upper limit refuses
        // it here. 44100.5 fails the floor test. What remains is a whole number that fits uint32_t
        // exactly.
        if (!parseNumber(a.rate, hz) || hz != std::floor(hz) || hz < 8000.0 || hz > 192000.0)
            throw UsageError("--rate necesita una frecuencia entera entre 8000 y 192000 Hz");
        f.sampleRate = static_cast<uint32_t>(hz);
    }
    if (a.dither == "none")
        f.dither = Dither::None;
    else if (a.dither == "tpdf")
        f.dither = Dither::Tpdf;
    else if (a.dither == "shaped")
        f.dither = Dither::Shaped;
    else if (!a.dither.empty())
        throw UsageError("--dither necesita none, tpdf o shaped");
    // Tested after preset and options are merged, because the two halves can come from different
    // places: --preset streaming --bits 32f never names FLAC, yet ends up here.
    if (f.container == OutputContainer::Flac && f.bits == OutputBits::Float32)
        throw UsageError("FLAC no admite --bits 32f; usa 16 o 24");
    // -1 leaves the preset's choice alone, while 0 or 1 replaces it; this is how --no-codec-check
    // can switch off what streaming turned on.
    if (a.codecCheck >= 0)
        codecCheck = a.codecCheck == 1;
    return {f, codecCheck};
}

// Parses everything after the command word; `allowed` lists the options this command takes
// besides -q ("settings" stands for every --SYMBOL, "genre" for --genre alone).
Arguments parseArguments(const std::vector<std::string>& args, const std::vector<std::string>& allowed)
{
    // Besides option names, the list may hold group words such as "delivery" and "settings", which
    // stand for several options at once.
    auto allows = [&](const char* name) {
        for (const std::string& a : allowed)
            if (a == name)
                return true;
        return false;
    };
    Arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves i forward, so the loop does not read the value again as an argument. The next word
        // is taken as it stands, even with a leading dash, which lets a setting be given a
        // negative number. arg still refers to the option itself.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                throw UsageError("falta el valor de " + arg);
            return args[++i];
        };
        if (arg == "-q" || arg == "--quiet") {
            out.quiet = true;
        } else if (arg == "-o" && allows("-o")) {
            out.outputDir = value();
            // An empty folder name must be refused, since further on an empty outputDir stands for
            // the default folder.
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
        } else if (arg == "--preset" && allows("delivery")) {
            out.preset = value();
        } else if (arg == "--format" && allows("delivery")) {
            out.format = value();
        } else if (arg == "--bits" && allows("delivery")) {
            out.bits = value();
        } else if (arg == "--rate" && allows("delivery")) {
            out.rate = value();
        } else if (arg == "--dither" && allows("delivery")) {
            out.dither = value();
        } else if (arg == "--codec-check" && allows("delivery")) {
            out.codecCheck = 1;
        } else if (arg == "--no-codec-check" && allows("delivery")) {
            out.codecCheck = 0;
        } else if (arg == "--mix-only" && allows("--mix-only")) {
            out.mixOnly = true;
        } else if (arg == "--seconds" && allows("--seconds")) {
            const std::string& text = value();
            // Infinities from parseNumber fall to the range test, so seconds is finite and between
            // 3 and 600 from here on.
            if (!parseNumber(text, out.seconds) || out.seconds < 3.0 || out.seconds > 600.0)
                throw UsageError("--seconds necesita un numero entre 3 y 600");
        } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            const int index = findParameterBySymbol(arg.c_str() + 2);
            // The lookup can also return an index past the input parameters, which the user may
            // not set; such a symbol is reported as an unknown option.
            const bool isInput = index >= 0 && static_cast<uint32_t>(index) < kInputParameterCount;
            if (isInput && (allows("settings") || (allows("genre") && index == static_cast<int>(kGenre))))
                applySetting(out.settings, static_cast<uint32_t>(index), value());
            else
                throw UsageError("opcion desconocida: " + arg);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // Also catches a bare "--". A single "-" is one character long and counts as a file
            // name; a file whose name starts with a dash has to be given as ./-name.
            throw UsageError("opcion desconocida: " + arg);
        } else {
            out.positional.push_back(arg);
        }
    }
    return out;
}

// Passing static_cast<std::size_t>(-1) as maximum means no upper limit, as no vector can be larger
// than that. When there are too many, positional[maximum] is the first one in excess.
void requirePositional(const Arguments& a, std::size_t minimum, std::size_t maximum, const char* what)
{
    if (a.positional.size() < minimum)
        throw UsageError(std::string("falta ") + what);
    if (a.positional.size() > maximum)
        throw UsageError("argumento de mas: " + a.positional[maximum]);
}

// Proposals and masterPaths are parallel arrays: index i is the same proposal in both, and
// proposalName and recommended use that index too. The visual report is listed just when it has a
// path.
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

// Runs a single job with the bar and the interrupt flag attached; both the master and demo
// commands end here. The request is taken by value because cancel is set on it.
MasterResult master(MasterRequest request, bool quiet)
{
    // Declared before the bar, so it is destroyed after it. The bar's thread reads latest until it
    // is joined, also when runMasterJob throws.
    LatestProgress latest;
    ProgressBar bar(!quiet, [&] { return latest.load(); });
    request.cancel = &gInterrupt;
    MasterResult result = runMasterJob(request, [&](const MasterProgress& p) { latest.store(p); });
    // The bar has to be gone before the summary, or its redraws would mix with the printed lines
    // on a terminal.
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
    // The same arguments already went through deliveryOf in commandMaster, so a bad delivery
    // option has been reported before this point.
    std::tie(request.output, request.codecCheck) = deliveryOf(a);
    request.album = a.album;
    request.cancel = &gInterrupt;
    LatestProgress latest;
    std::unique_ptr<ProgressBar> bar;
    BatchCallbacks callbacks;
    // Called as each mix starts: announces it and gives it a bar of its own, so that the elapsed
    // time behind the time-left text starts again from zero.
    callbacks.onTrack = [&](std::size_t position, std::size_t count, const std::string& path) {
        // Ends the previous bar's thread before the heading is printed and before latest is
        // cleared; otherwise the old bar could draw over the heading.
        bar.reset();
        if (!a.quiet)
            std::fprintf(stderr, "(%zu/%zu) %s\n", position, count, path.c_str());
        latest.store(MasterProgress{});
        bar = std::make_unique<ProgressBar>(!a.quiet, [&] { return latest.load(); });
    };
    callbacks.onProgress = [&](const MasterProgress& p) { latest.store(p); };
    callbacks.onFailure = [&](const BatchTrack& t) {
        // A failure may come before the first onTrack, when there is no bar yet. finish leaves the
        // object in place but idle until the next mix replaces it.
        if (bar)
            bar->finish();
        // Printed with -q too, since quiet drops the bar and the summary, not the errors.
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
    // An interrupt outranks failed mixes: with SIGINT the code is 130 even if some track had
    // failed earlier. runBatch returns normally in that case, so main's handler does not see it.
    if (gSignal.load() != 0)
        return 128 + gSignal.load();
    // An album page that could not be written counts as a failure, even when the masters
    // themselves succeeded.
    return result.failures() > 0 || !result.albumPageError.empty() ? kExitFailed : kExitOk;
}

int commandMaster(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"-o", "--reference", "--no-html", "--album", "settings", "delivery"});
    // Evaluated before the inputs are looked at, so a wrong --format or --rate is a usage error
    // and no job starts.
    const auto [output, codecCheck] = deliveryOf(a);
    requirePositional(a, 1, static_cast<std::size_t>(-1), "la mezcla (MEZCLA.wav o CARPETA)");
    std::error_code ec;
    // The error_code overload returns false for a path that cannot be examined instead of
    // throwing, and the path then goes on to the single job. One file with --album still takes the
    // batch route, because the album logic lives there.
    if (a.album || a.positional.size() > 1 || std::filesystem::is_directory(a.positional[0], ec))
        return masterBatch(a);
    MasterRequest request;
    request.mixPath = a.positional[0];
    request.outputDir = a.outputDir;
    request.referencePath = a.referencePath;
    request.settings = a.settings;
    request.visualReport = !a.noHtml;
    request.output = output;
    request.codecCheck = codecCheck;
    // The returned result is not examined: a failed job has to throw, and main turns the exception
    // into the exit code.
    master(request, a.quiet);
    return kExitOk;
}

int commandAnalyse(const std::vector<std::string>& args)
{
    // "genre" without "settings" admits --genre and refuses the other parameters, which would have
    // no effect on a diagnosis.
    const Arguments a = parseArguments(args, {"genre"});
    requirePositional(a, 1, 1, "la mezcla (MEZCLA.wav)");
    const AudioSource mix = AudioSource::open(a.positional[0], kStreamFileLimits, {});
    // Shared between analyseMix, which receives it, and the bar's thread, which reads it; declared
    // first so that it outlives the bar.
    ProgressValue progress{0.0f};
    ProgressBar bar(!a.quiet, [&] { return MasterProgress{progress.load() * 5.0f, "analisis"}; });
    const MixAnalysis analysis = analyseMix(mix, gInterrupt, progress, nullptr, {});
    bar.finish();
    // fputs rather than printf, so a percent sign in the diagnosis is plain text. The genre is
    // stored as a float like the other settings, hence the cast.
    std::fputs(formatDiagnosis(analysis, static_cast<int>(a.settings[kGenre])).c_str(), stdout);
    return kExitOk;
}

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 if there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8Sequence(const unsigned char* p, std::size_t left)
{
    // Needs at least one byte: p[0] is read before left is looked at.
    const unsigned char c = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; with the stray
    // continuation bytes 80 to BF they fall through to 0. "é" is C3 A9 and gives 2.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // The second byte decides the special cases. E0 80 80 would be an overlong form, so E0
        // needs at least A0; ED A0 80 would be the surrogate U+D800, so ED stops at 9F.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // F0 needs at least 90 to exceed what three bytes can hold, and F4 stops at 8F because F4
        // 8F BF BF is U+10FFFF.
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it.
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
            // Copies the whole sequence at once. Going byte by byte, the continuation bytes would
            // be taken for invalid text.
            out.append(text, i, length);
            i += length;
        }
    }
    return out + "\"";
}

// Two digits per byte, so E9 becomes "e9". The loop variable has to be unsigned: a negative char
// would be widened to ffffffe9 and cut short by the buffer.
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

// Measures files one after another. Text lines are printed as each file is done, while JSON items
// are collected and printed together at the end.
int commandMeasure(const std::vector<std::string>& args)
{
    const Arguments a = parseArguments(args, {"--json"});
    requirePositional(a, 1, static_cast<std::size_t>(-1), "al menos un archivo WAV");
    int status = kExitOk;
    std::vector<std::string> jsonItems;
    for (const std::string& path : a.positional) {
        // Outside the try, so it leaves the whole command. With --json the items collected so far
        // are then not printed.
        if (gInterrupt.load() != 0)
            throw OfflineError("Trabajo cancelado.");
        try {
            // One pass: the file is read (and decoded) once for every figure.
            const AudioSource audio = AudioSource::open(path, kMeasureFileLimits, {});
            const unsigned channels = audio.fileChannels();
            ProgressValue progress{0.0f};
            auto scanner = std::make_unique<TruePeakScanner>();
            // BS.1770 / EBU 3342 loudness range of the 3 s short-term values every 100 ms.
            ShortTermMeter shortTerm(audio.sampleRate());
            // The callback hands each block to the other meters while measureSource works on it.
            // Their finish and result are therefore valid only after this call returns.
            const LoudnessReading r = measureSource(audio, gInterrupt, progress, 0.0f, 100.0f, AudioSource::kIoFrames,
                                                    [&](const float* frames, std::size_t count) {
                                                        scanner->push(frames, count);
                                                        // The loudness range appears in the JSON output
                                                        // alone, so the text form skips the work.
                                                        if (a.json)
                                                            shortTerm.push(frames, count);
                                                    });
            // The same floor as in the codec check: silence reads as -90 dB instead of minus
            // infinity.
            const double truePeakDb = 20.0 * std::log10(std::fmax(scanner->finish(), 3.16228e-5));
            // Frames, not samples: 441000 frames at 44100 Hz are 10 s, whatever the channel count.
            const double seconds = static_cast<double>(r.frames) / audio.sampleRate();
            char line[512];
            if (a.json) {
                const double range = loudnessRange(shortTerm.result());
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
                // line starts with its own brace, and line + 1 skips it because item has already
                // opened the object with the file name.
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
            // After an interrupt the error is taken as the cancellation and passed on, so main
            // returns 128 plus the signal. Otherwise the file is reported, the rest are still
            // measured, and the exit code becomes 1.
            if (gInterrupt.load() != 0)
                throw;
            std::fprintf(stderr, "kelvora: %s: %s\n", path.c_str(), e.what());
            status = kExitFailed;
        }
    }
    if (a.json) {
        // The result is a valid list in each case: "[]" with no items, and commas only between
        // items. Files that failed are absent from it and show up on stderr and in the exit code.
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
    // With a minimum of 0 the last argument is never used; the call just refuses stray arguments.
    requirePositional(a, 0, 0, "");
    const std::string dir = a.outputDir.empty() ? std::string(".") : a.outputDir;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // ec is tested, not the return value, because create_directories also returns false when the
    // folder already exists.
    if (ec)
        throw OfflineError("No se pudo escribir el WAV en esa carpeta.");
    const std::string mixPath = (std::filesystem::path(dir) / "kelvora-demo.wav").string();
    recoverAbandonedOutputs(dir);
    {
        // The mix is written to the staged path and committed, and the braces end mixFile before
        // the job below opens the finished file by its final name.
        StagedOutputs mixFile({mixPath});
        writeWavFile(mixFile.stagedPath(0), synthesiseDemoMix(44100, a.seconds), 1.0f, &gInterrupt);
        mixFile.commit();
    }
    if (!a.quiet)
        std::printf("Mezcla de demostracion: %s\n", mixPath.c_str());
    // --mix-only stops here, after the mix has been committed, so no proposal or report is
    // produced.
    if (a.mixOnly)
        return kExitOk;
    MasterRequest request;
    request.mixPath = mixPath;
    // The masters go to the folder that holds the mix. Settings and delivery keep their defaults,
    // as this command accepts no options for them.
    request.outputDir = dir;
    request.visualReport = !a.noHtml;
    master(request, a.quiet);
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help wins wherever it appears, even after a faulty option or in the place of an option's
    // value, and it is served before the signal thread exists.
    for (const std::string& arg : args)
        if (arg == "-h" || arg == "--help") {
            printHelp();
            return kExitOk;
        }
    // Has to precede the commands, since they start threads that must inherit the blocked signals.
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
        // A cancelled job arrives here as an ordinary exception; the stored signal tells it from a
        // real failure: 130 for SIGINT, 143 for SIGTERM, and 1 when no signal came.
        const int caught = gSignal.load();
        return caught != 0 ? 128 + caught : kExitFailed;
    }
}
