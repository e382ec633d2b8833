// The editor's direct reads: the live channel report from the run loop's snapshot and the
// file report built from the diagnosis or the active proposal's verification.
#include "DecimalCommaLocale.hpp"
#include "PluginCoreAccess.hpp"
#include "PluginHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using kelvora::KelvoraPlugin;
using kelvora::PluginCoreTestAccess;
using kelvora_test::PluginHarness;

namespace {

// Compared as a whole string, so any change to wording or line breaks in the live report fails
// here.
const std::string kNotMeasured =
    "CANAL MASTER\nReproduce musica para medir. Pulsa ANALIZAR 20 s con verso y coro.\n"
    "La medicion parcial no certifica toda la cancion.";
const std::string kNothingLoaded = "Carga un WAV y pulsa ANALIZAR. El original se conserva.";
// Starts with a line break because the tests append it straight to the diagnosis text.
const std::string kStaleTail =
    "\nLos controles cambiaron o aun no hay master verificado. Genera las propuestas.";

// Snapshot order: in/out LUFS, in/out peak, in/out crest, in/out correlation,
// in/out near-full-scale counts, seconds, spare.
struct Snapshot {
    // The defaults describe a measured, warning-free state: 10 s at -20 LUFS, output correlation
    // 0.75 and no near-full-scale samples. Each case then changes only the value it is about.
    float values[12] = {-20.0f, -11.0f, -6.0f, -1.3f, 14.0f, 9.5f, 0.8f, 0.75f, 0.0f, 0.0f, 10.0f, 0.0f};
    // The setters return the object itself so that calls can be chained on a temporary; the case
    // tables copy the result.
    Snapshot& seconds(float s) { values[10] = s; return *this; }
    Snapshot& inLufs(float v) { values[0] = v; return *this; }
    Snapshot& outCorrelation(float v) { values[7] = v; return *this; }
    Snapshot& inNearFull(float v) { values[8] = v; return *this; }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(PluginLiveReport, FixedTextUntilEnoughMusicWasMeasured)
{
    struct Case { const char* what; Snapshot snapshot; bool measured; };
    // Each pair straddles one limit, and both limits are inclusive: 3.0 s counts as measured and
    // 2.9 s does not, -60 LUFS counts and -61 does not.
    const Case cases[] = {
        {"2.9 s", Snapshot().seconds(2.9f), false},
        {"3.0 s at -20 LUFS", Snapshot().seconds(3.0f), true},
        {"-61 LUFS after 10 s", Snapshot().inLufs(-61.0f), false},
        {"-60 LUFS after 10 s", Snapshot().inLufs(-60.0f), true},
    };
    for (const Case& c : cases) {
        // A new instance per case, so the first read really happens before any snapshot was
        // written.
        PluginHarness h;
        EXPECT_EQ(h.plugin().readReport(false), kNotMeasured) << "fresh instance";
        PluginCoreTestAccess::setSnapshot(h.plugin(), c.snapshot.values);
        const std::string report = h.plugin().readReport(false);
        // Only tells the fixed text from any other text; the exact measured wording is checked in
        // the next test.
        EXPECT_EQ(report != kNotMeasured, c.measured) << c.what << "\n" << report;
    }

    // A snapshot still being written is treated as not measured.
    PluginHarness h;
    // These values would count as measured, so the odd sequence counter left by the last argument
    // is the only reason for the fixed text.
    PluginCoreTestAccess::setSnapshot(h.plugin(), Snapshot().values, true);
    EXPECT_EQ(h.plugin().readReport(false), kNotMeasured);
}

TEST(PluginLiveReport, MeasuredTextAndItsWarnings)
{
    PluginHarness h;
    auto& p = h.plugin();
    // Stored directly, without the rules of a host write. The report shows one decimal, so 2.345
    // reads as 2.3 and the 12.34 s below as 12.3.
    PluginCoreTestAccess::setRawParameter(p, kelvora::kReduction, 2.345f);
    PluginCoreTestAccess::setSnapshot(p, Snapshot().seconds(12.34f).values);
    // A host built on Qt runs with the user's locale; the text keeps "." as decimal point.
    ASSERT_TRUE(kelvora_test::useDecimalCommaLocale());
    // The text is taken under the comma locale and the classic one restored before comparing, so
    // the remaining checks run with the usual decimal point.
    const std::string underComma = p.readReport(false);
    kelvora_test::useClassicLocale();
    EXPECT_EQ(underComma, p.readReport(false));
    EXPECT_EQ(p.readReport(false),
              "CANAL MASTER / MEDICION PARCIAL DE 12.3 s\n"
              "Sonoridad entrada/salida: -20.0 / -11.0 LUFS\n"
              "Picos de muestra entrada/salida: -6.0 / -1.3 dBFS\n"
              "Cresta entrada/salida: 14.0 / 9.5 dB\n"
              "Correlacion entrada/salida: 0.80 / 0.75\n"
              "Reduccion de limitador actual: 2.3 dB\n"
              "Perfil: sin analizar. Revisa verso y coro, no solo la intro.\n\n"
              "Para diagnostico por secciones y comprobacion del archivo final, usa ARCHIVO WAV.\n"
              "Comparar original igualado y escuchar en mono sigue siendo necesario.\n"
              "Mediciones orientativas, no certificadas.");

    const std::string mono = "REVISAR: posible cancelacion en mono.\n";
    const std::string fullScale =
        "REVISAR: la entrada alcanza escala completa; comprueba saturacion previa.\n";
    struct Case { Snapshot snapshot; bool monoWarning; bool fullScaleWarning; };
    // Correlation warns only below zero: -0.01 does, 0.0 does not. A single near-full-scale input
    // sample is enough for the other warning, and the two can appear together.
    const Case cases[] = {
        {Snapshot().outCorrelation(-0.01f), true, false},
        {Snapshot().outCorrelation(0.0f), false, false},
        {Snapshot().inNearFull(1.0f), false, true},
        {Snapshot().inNearFull(3.0f).outCorrelation(-0.5f), true, true},
    };
    for (const Case& c : cases) {
        // A complete write advances the sequence counter by two, so it stays even and the same
        // instance can be read again in each case.
        PluginCoreTestAccess::setSnapshot(p, c.snapshot.values);
        const std::string report = p.readReport(false);
        EXPECT_EQ(contains(report, mono), c.monoWarning) << report;
        EXPECT_EQ(contains(report, fullScale), c.fullScaleWarning) << report;
    }

    // Restoring a profile through its state key is enough to change the profile line; no analysis
    // has to run.
    h.setState("profile", "1 -14 9 0.8 1 0.5 -0.5 -1");
    EXPECT_TRUE(contains(p.readReport(false), "Perfil: analizado. Revisa"));
}

TEST(PluginMasterAccess, TheEditorFindsTheObjectFromTheFrameworksPointer)
{
    PluginHarness h;
    void* instance = h.host().getInstancePointer();
    // The framework's pointer is a void pointer to its own base class. The cast on the right gives
    // the address of the MasterAccess part of the same object, which may differ from it, so a
    // plain reinterpretation would not do.
    EXPECT_EQ(kelvora::MasterAccess::fromInstancePointer(instance),
              static_cast<kelvora::MasterAccess*>(&h.plugin()));
    EXPECT_EQ(kelvora::MasterAccess::fromInstancePointer(nullptr), nullptr);
    h.set(kelvora::kTarget, -9.0f);
    // A value written through the host is read back here, which shows that the pointer leads to
    // the live instance.
    EXPECT_EQ(kelvora::MasterAccess::fromInstancePointer(instance)->readParameter(kelvora::kTarget), -9.0f);
}

TEST(PluginFileReport, DiagnosisOrVerificationOfTheCurrentMaster)
{
    PluginHarness h;
    auto& p = h.plugin();
    // With the worker joined, nothing but this test changes the diagnosis, the proposals or the
    // stale mark.
    PluginCoreTestAccess::stopWorker(p);
    EXPECT_EQ(p.readReport(true), kNothingLoaded);

    // Recommended index 1 becomes the name EQUILIBRAR in the report heading further down.
    PluginCoreTestAccess::setDiagnosis(p, "DIAGNOSTICO DE PRUEBA", 1);
    EXPECT_EQ(p.readReport(true), "DIAGNOSTICO DE PRUEBA" + kStaleTail);

    // Proposals exist, but the master is stale: the diagnosis and the request to generate.
    auto proposal = std::make_unique<kelvora::Proposal>();
    proposal->targetLufs = -10.5f;
    // The plug-in takes ownership; the returned pointer stays usable while the slot holds the
    // proposal. Slot 2 agrees with the style value 2 set later.
    const kelvora::Proposal* active = PluginCoreTestAccess::installActive(p, 2, std::move(proposal));
    EXPECT_EQ(p.readReport(true), "DIAGNOSTICO DE PRUEBA" + kStaleTail);
    // Eighteen characters cover nine one-digit fields with their spaces. Against the later check,
    // the fifth goes from 1 to 0 and the ninth from 0 to 1 once the master is current and the
    // style is 2.
    EXPECT_EQ(h.state("info").substr(0, 18), "0 0 0 0 1 0 0 1 0 ");

    // A current master: its verification under the chosen and the recommended names.
    PluginCoreTestAccess::setDirty(p, false);
    PluginCoreTestAccess::setRawParameter(p, kelvora::kStyle, 2.0f);
    const std::string report = p.readReport(true);
    EXPECT_EQ(report, "PROPUESTA: IMPACTAR | RECOMENDADA: EQUILIBRAR\n"
                          + kelvora::formatVerification(*active));
    // The host's state key and the editor's direct read must give the same text.
    EXPECT_EQ(h.state("report"), report);
    EXPECT_EQ(h.state("info").substr(0, 18), "0 0 0 0 0 0 0 1 1 ");
    EXPECT_EQ(p.readInfo(), h.state("info"));
}
