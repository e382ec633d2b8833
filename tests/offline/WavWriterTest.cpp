/*
 * Checks the files that kelvora::writeWavFile and saveReport leave behind, and that a failed write
 * leaves the destination and its folder as they were. Successful masters are read back as raw
 * bytes, decoded with s24At or passed through readWavFile, and compared with codes worked out
 * here. Failures are turned into text by failureOf; expectBothWritersKeepDestination takes a
 * snapshot of the folder, runs both writers and compares. Disk faults come from a small tmpfs
 * mounted over the scratch folder, which must be mounted before files are put there. The last test
 * covers isSameFile.
 */
#include "WavWriter.hpp"

#include "OfflineError.hpp"
#include "WavReader.hpp"
#include "WavTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <sys/mount.h>
#include <unistd.h>

using namespace wavtest;

namespace {

const std::string kBadInput = "Audio o ganancia de exportacion invalido.";
const std::string kBadSamples = "El audio generado contiene valores invalidos.";
const std::string kCannotCreate = "No se pudo escribir el WAV en esa carpeta.";
const std::string kIncomplete = "No se completo la exportacion; el archivo anterior se ha conservado.";
const std::string kReportWriteFailed = "No se pudo escribir el informe.";
const std::string kReportRenameFailed = "No se pudo guardar el informe.";

// Places the three little-endian bytes in the top of a 32-bit word, so the shift back down copies
// the sign bit. For example 09 00 80 becomes 0x80000900 and then -8388599.
std::int32_t s24At(const Bytes& b, std::size_t at)
{
    const std::uint32_t raw = (b[at] << 8) | (b[at + 1] << 16) | (static_cast<std::uint32_t>(b[at + 2]) << 24);
    return static_cast<std::int32_t>(raw) >> 8;
}

ensemble::Audio makeAudio(std::uint32_t rate, std::size_t frames, float value = 0.0f)
{
    ensemble::Audio a;
    a.sampleRate = rate;
    a.samples.assign(frames * 2, value);
    return a;
}

// Returns the message of the OfflineError thrown by write, or "(succeeded)", which matches no
// expected message, so a write that wrongly works fails the comparison.
std::string failureOf(const std::function<void()>& write)
{
    try {
        write();
    } catch (const kelvora::OfflineError& e) {
        return e.what();
    }
    return "(succeeded)";
}

// A small tmpfs over a scratch folder; empty path() when mounting is not possible here.
class TmpfsMount
{
public:
    // Mounting hides whatever the folder held, so test files are written afterwards. The outcome
    // is kept in mounted_ rather than thrown, which lets a test skip itself where mounting is not
    // allowed.
    explicit TmpfsMount(const std::filesystem::path& at) : at_(at)
    {
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0)
            mounted_ = true;
    }
    // Declare this object after its ScratchFolder: destruction runs in reverse, so the unmount
    // comes first and the folder can then be removed. MNT_DETACH lets the unmount go ahead even if
    // something in it is still open.
    ~TmpfsMount()
    {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Turns the existing mount read-only, which binds root as well. The previous master has to be
    // written before this call.
    bool makeReadOnly() const
    {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
    }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// Runs both writers against `dest` and checks that each fails with its message and leaves the
// folder exactly as it was: same names, same destination bytes, no temporary file.
void expectBothWritersKeepDestination(const std::filesystem::path& dest, const std::string& wavMessage,
                                      const std::string& reportMessage)
{
    // The folder itself may be missing, and the destination may be missing or be a folder. These
    // flags record which it was, so the checks below compare only what existed.
    const std::filesystem::path folder = dest.parent_path();
    const bool folderExists = std::filesystem::exists(folder);
    const auto namesBefore = folderExists ? listFolder(folder) : std::vector<std::string>{};
    const bool destIsFile = std::filesystem::is_regular_file(dest);
    const Bytes before = destIsFile ? readFile(dest) : Bytes{};

    // The master is larger than the 64 KiB tmpfs; the report is small enough to sit in the
    // stream's buffer, so a full disk shows only when it is flushed at close.
    const ensemble::Audio audio = makeAudio(44100, 16000, 0.25f);
    const std::string report(2000, 'x');

    EXPECT_EQ(failureOf([&] { kelvora::writeWavFile(dest.string(), audio, 1.0f); }), wavMessage);
    EXPECT_EQ(failureOf([&] { kelvora::saveReport(dest.string(), report); }), reportMessage);

    // Fails if a writer creates the missing folder on its own.
    EXPECT_EQ(std::filesystem::exists(folder), folderExists);
    if (folderExists) {
        EXPECT_EQ(listFolder(folder), namesBefore);
    }
    EXPECT_EQ(std::filesystem::is_regular_file(dest), destIsFile);
    if (destIsFile) {
        EXPECT_EQ(readFile(dest), before);
    }
}

} // namespace

TEST(WavWriter, WritesTheCanonicalHeader)
{
    ScratchFolder dir;
    const std::string path = dir.file("out.wav");
    // The rate and the frame count differ on purpose, so a header that mixed them up would not
    // match.
    kelvora::writeWavFile(path, makeAudio(44100, 48000), 1.0f);

    const Bytes b = readFile(path);
    ASSERT_EQ(b.size(), 44u + 288000u);
    const Bytes expected = [] {
        Bytes h;
        appendId(h, "RIFF");
        // 48000 stereo frames of 3-byte samples take 48000 * 6 = 288000 bytes, and the RIFF size
        // adds the 36 header bytes that follow it. The byte rate below is 44100 * 6 = 264600.
        appendU32(h, 288036);
        appendId(h, "WAVE");
        appendId(h, "fmt ");
        appendU32(h, 16);
        appendU16(h, 1);
        appendU16(h, 2);
        appendU32(h, 44100);
        appendU32(h, 264600);
        appendU16(h, 6);
        appendU16(h, 24);
        appendId(h, "data");
        appendU32(h, 288000);
        return h;
    }();
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 44), expected);
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"out.wav"});
}

TEST(WavWriter, ScalesClampsAndRoundsHalvesAwayFromZero)
{
    struct Case {
        float sample;
        float gain;
        std::int32_t code;
    };
    // A code is the clamped product times 8388607, rounded. Full scale gives 0.999999 * 8388607 =
    // 8388598.6, hence 8388599 rather than the largest code. The last two cases sit around the
    // first step: 1 / 8388607 gives 1, and -0.4 / 8388607 rounds to 0.
    const Case cases[] = {
        {1.0f, 1.0f, 8388599},      // clamped to 0.999999 first
        {-1.0f, 1.0f, -8388599},
        {0.5f, 1.0f, 4194304},      // 4194303.5 rounds away from zero
        {-0.5f, 1.0f, -4194304},
        {0.25f, 2.0f, 4194304},     // gain applies before rounding
        {3.0f, 1.0f, 8388599},
        {-8.0f, 1.0f, -8388599},
        {0.75f, 0.0f, 0},
        {1.0f / 8388607.0f, 1.0f, 1},
        {-0.4f / 8388607.0f, 1.0f, 0},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sample << " x " << c.gain);
        ensemble::Audio a = makeAudio(44100, 4410, c.sample);
        const std::string path = dir.file("out.wav");
        kelvora::writeWavFile(path, a, c.gain);
        const Bytes b = readFile(path);
        ASSERT_EQ(b.size(), 44u + 4410u * 6u);
        EXPECT_EQ(s24At(b, 44), c.code);
        // The last three bytes are the right sample of the last frame, so the end of the data is
        // checked as well as its start.
        EXPECT_EQ(s24At(b, b.size() - 3), c.code);
    }

    // Every code of a broad random sweep equals the plain formula with std::round.
    {
        std::mt19937 random(7);
        // Levels reach past full scale so that clamping takes part at gain 1.0; at gain 0.7 the
        // product stays within about 0.84 and is never clamped.
        std::uniform_real_distribution<float> level(-1.2f, 1.2f);
        ensemble::Audio sweep = makeAudio(48000, 100000);
        for (float& v : sweep.samples)
            v = level(random);
        for (float gain : {1.0f, 0.7f}) {
            const std::string path = dir.file("sweep.wav");
            kelvora::writeWavFile(path, sweep, gain);
            const Bytes b = readFile(path);
            // Mismatches are counted and reported once, since an assertion per sample could print
            // up to 200000 failures for each gain.
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < sweep.samples.size(); ++i) {
                double v = static_cast<double>(sweep.samples[i]) * gain;
                v = std::min(std::max(v, -0.999999), 0.999999);
                mismatches += s24At(b, 44 + 3 * i) != static_cast<std::int32_t>(std::round(v * 8388607.0));
            }
            EXPECT_EQ(mismatches, 0u) << "gain " << gain;
        }
    }

    // The byte order of the extremes, written out.
    const std::string path = dir.file("extremes.wav");
    // Left comes first: 8388599 is 0x7FFFF7, stored as F7 FF 7F, and -8388599 is 0x800009 in 24
    // bits, stored as 09 00 80.
    ensemble::Audio a = makeAudio(44100, 4410);
    a.samples[0] = 1.0f;
    a.samples[1] = -1.0f;
    kelvora::writeWavFile(path, a, 1.0f);
    const Bytes b = readFile(path);
    EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 50), (Bytes{0xF7, 0xFF, 0x7F, 0x09, 0x00, 0x80}));
}

TEST(WavWriter, RoundTripsThroughTheReader)
{
    // 10007 frames: 20014 samples end in a short last buffer.
    const std::uint32_t rate = 48000;
    ensemble::Audio a = makeAudio(rate, 10007);
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        a.samples[i] = 0.9f * static_cast<float>(std::sin(0.001 * static_cast<double>(i * i % 100003)));
    ScratchFolder dir;
    const std::string path = dir.file("master.wav");
    // An existing file at the destination must be replaced entirely by the new master.
    writeFile(path, std::string("an older master"));
    kelvora::writeWavFile(path, a, 0.5f);

    const ensemble::Audio back = kelvora::readWavFile(path);
    EXPECT_EQ(back.sampleRate, rate);
    ASSERT_EQ(back.samples.size(), a.samples.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        // The writer scales by 8388607 and the reader divides by 8388608, so the result is not
        // quite 0.5 times the input. One 24-bit step is about 1.19e-7, so the tolerance of 1e-7
        // still catches a code that is off by one.
        const double expected = std::round(0.5 * a.samples[i] * 8388607.0) / 8388608.0;
        ASSERT_NEAR(back.samples[i], expected, 1e-7) << "sample " << i;
    }
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"master.wav"});
}

TEST(WavWriter, RefusesBadAudioBeforeTouchingTheDisk)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        ensemble::Audio audio;
        float gain;
        std::string message;
    };
    ensemble::Audio odd = makeAudio(44100, 4410);
    odd.samples.pop_back();
    ensemble::Audio withNan = makeAudio(44100, 4410);
    withNan.samples[4000] = nan;
    ensemble::Audio withInf = makeAudio(44100, 4410);
    withInf.samples.back() = -inf;
    // A NaN gain is not below zero, so a sign test alone would let it through. The infinite sample
    // is the very last one, which means the whole buffer has to be examined, and before clamping,
    // since a clamp would turn -inf into an ordinary level.
    const Case cases[] = {
        {"no samples", makeAudio(44100, 0), 1.0f, kBadInput},
        {"odd sample count", odd, 1.0f, kBadInput},
        {"negative gain", makeAudio(44100, 4410), -0.5f, kBadInput},
        {"NaN gain", makeAudio(44100, 4410), nan, kBadInput},
        {"infinite gain", makeAudio(44100, 4410), inf, kBadInput},
        {"NaN sample", withNan, 1.0f, kBadSamples},
        {"infinite sample", withInf, 1.0f, kBadSamples},
    };
    ScratchFolder dir;
    const std::string path = dir.file("out.wav");
    writeFile(path, std::string("previous"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { kelvora::writeWavFile(path, c.audio, c.gain); }), c.message);
        EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"out.wav"});
        const Bytes kept = readFile(path);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous");
    }
}

TEST(WavWriter, EmptyDestinationIsRefusedWithoutWritingAnything)
{
    ScratchFolder dir;
    const std::filesystem::path previous = std::filesystem::current_path();
    // An empty path could lead to a temporary file in the current folder, so the test moves into
    // an empty one where any leftover would be seen. The setting belongs to the whole process and
    // is restored before the scratch folder is removed.
    std::filesystem::current_path(dir.path());
    const ensemble::Audio audio = makeAudio(44100, 4410);
    const std::string wav = failureOf([&] { kelvora::writeWavFile("", audio, 1.0f); });
    const std::string report = failureOf([&] { kelvora::saveReport("", "DIAGNOSTICO\n"); });
    const std::vector<std::string> left = listFolder(dir.path());
    std::filesystem::current_path(previous);

    EXPECT_EQ(wav, kCannotCreate);
    EXPECT_EQ(report, kReportWriteFailed);
    EXPECT_TRUE(left.empty());
}

TEST(ReportSaving, ReplacesTheDestinationAndLeavesOtherFilesAlone)
{
    ScratchFolder dir;
    const std::string path = dir.file("informe.txt");
    writeFile(path, std::string("old report\n"));
    // A file under the obvious temporary name belongs to someone else.
    writeFile(path + ".tmp", std::string("not ours"));

    const std::string text = "DIAGNOSTICO\nLoudness: -14.0 LUFS\n\nCONSERVAR\n";
    kelvora::saveReport(path, text);

    const Bytes saved = readFile(path);
    EXPECT_EQ(std::string(saved.begin(), saved.end()), text);
    const Bytes other = readFile(path + ".tmp");
    EXPECT_EQ(std::string(other.begin(), other.end()), "not ours");
    auto names = listFolder(dir.path());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"informe.txt", "informe.txt.tmp"}));
}

TEST(WriterFailures, LeaveTheDestinationAsItWas)
{
    {
        SCOPED_TRACE("missing folder");
        ScratchFolder dir;
        expectBothWritersKeepDestination(dir.path() / "missing" / "out.wav", kCannotCreate, kReportWriteFailed);
    }
    {
        SCOPED_TRACE("a folder in the destination's place: the rename fails");
        ScratchFolder dir;
        const std::filesystem::path dest = dir.path() / "out.wav";
        // A file cannot be renamed over a folder, so the failure comes after the new content has
        // been written, and the temporary file has to be cleaned up.
        std::filesystem::create_directory(dest);
        writeFile(dest / "keep.txt", std::string("keep"));
        expectBothWritersKeepDestination(dest, kIncomplete, kReportRenameFailed);
        // The helper compares bytes only when the destination is a regular file, so the contents
        // of this folder are checked here.
        EXPECT_EQ(listFolder(dest), std::vector<std::string>{"keep.txt"});
    }
}

TEST(WriterFailures, ReadOnlyFolderAndFullDiskLeaveTheDestinationAsItWas)
{
    // Tests run as root, which ignores permission bits, so the folder is a tmpfs of our own.
    {
        SCOPED_TRACE("read-only folder");
        ScratchFolder dir;
        TmpfsMount mount(dir.path());
        // Skipping returns from the whole test, so the full-disk part below runs only where
        // mounting has already worked once.
        if (!mount.mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here (needs root in a mount namespace)";
        writeFile(dir.path() / "out.wav", std::string("the previous master"));
        ASSERT_TRUE(mount.makeReadOnly());
        expectBothWritersKeepDestination(dir.path() / "out.wav", kCannotCreate, kReportWriteFailed);
    }
    {
        SCOPED_TRACE("full disk");
        ScratchFolder dir;
        TmpfsMount mount(dir.path());
        ASSERT_TRUE(mount.mounted());
        writeFile(dir.path() / "out.wav", std::string("the previous master"));
        {
            std::ofstream filler(dir.path() / "filler", std::ios::binary);
            const std::string page(4096, 'f');
            // Flushing each page makes the loop see the failed write as soon as the space runs
            // out. The filler stays in place, so it is part of the folder listing taken before the
            // writers run.
            while (filler.write(page.data(), static_cast<std::streamsize>(page.size())) && filler.flush()) {
            }
        }
        // The message names the cause.
        expectBothWritersKeepDestination(dir.path() / "out.wav", kIncomplete + " El disco esta lleno.",
                                         kReportWriteFailed + " El disco esta lleno.");
    }
}

TEST(SameFile, RecognisesOneFileUnderSeveralPaths)
{
    ScratchFolder dir;
    const std::string mix = dir.file("mix.wav");
    const std::string other = dir.file("other.wav");
    writeFile(mix, std::string("mix"));
    writeFile(other, std::string("other"));
    std::filesystem::create_hard_link(mix, dir.file("hard.wav"));
    std::filesystem::create_symlink(mix, dir.file("soft.wav"));
    // This folder has to exist for the path through sub/.. below to resolve.
    std::filesystem::create_directory(dir.path() / "sub");

    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Existing files match when they are the same file on disk, through a hard link, a symbolic
    // link or a detour in the path. Without a file only equal strings match, so new.wav and
    // ./new.wav count as different.
    const Case cases[] = {
        {mix, mix, true},
        {mix, dir.file("hard.wav"), true},
        {mix, dir.file("soft.wav"), true},
        {mix, (dir.path() / "sub" / ".." / "mix.wav").string(), true},
        {dir.file("new.wav"), dir.file("new.wav"), true}, // equal strings need no file
        {mix, other, false},
        {mix, dir.file("new.wav"), false},
        {dir.file("new.wav"), dir.file("./new.wav"), false},
        {"", mix, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(kelvora::isSameFile(c.a, c.b), c.same);
        // The answer must not depend on the order of the arguments, so each pair is also tried
        // reversed.
        EXPECT_EQ(kelvora::isSameFile(c.b, c.a), c.same);
    }
}
