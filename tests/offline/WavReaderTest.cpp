/*
 * Checks what kelvora::readWavFile returns for WAV files built byte by byte, and which message it
 * throws for the files it refuses. A test assembles fmt and data chunks with the wavtest helpers,
 * writes them into its own scratch folder and hands the path to the reader. Accepted files are
 * compared with the source values as interleaved stereo floats; refused ones go through refusalOf,
 * which turns the thrown OfflineError into text. Many fixtures last just 0.1 s, the shortest
 * length the reader takes, so they stay small without tripping the duration check.
 */
#include "WavReader.hpp"

#include "OfflineError.hpp"
#include "WavTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wavtest;

namespace {

// These texts are compared whole with what() of the thrown error, so a changed message in the
// reader, even in its punctuation, has to be changed here too.
const std::string kOpenFailed = "No se pudo abrir el WAV. Localiza el archivo de nuevo.";
const std::string kBadSize = "WAV vacio o mayor de 512 MB.";
const std::string kNotAudio = "Importa un archivo WAV, AIFF o FLAC (PCM o float); no MP3.";
const std::string kTruncated = "WAV incompleto o danado.";
const std::string kUnsupported = "WAV no admitido: mono/estereo, 16-96 kHz, PCM 16/24/32 o float.";
const std::string kBadDuration = "Importa una mezcla entre 0.1 y 600 segundos.";
const std::string kBadValues = "El WAV contiene valores invalidos o nivel extremo.";

// Values every layout stores exactly, so a decoded sample must equal its source bit for bit.
const double kExactValues[] = {0.0, 0.5, -0.25, -1.0, 0.125, 255.0 / 256.0, -1.0 / 128.0, 0.375};
constexpr std::size_t kValueCount = sizeof kExactValues / sizeof kExactValues[0];

double leftValue(std::size_t frame) { return kExactValues[frame % kValueCount]; }
// The right channel runs three places ahead of the left in the same table. Frame 0 pairs 0.0 with
// -1.0, and since the eight values all differ, the two sides of a frame are never equal, so
// swapped or duplicated channels show up.
double rightValue(std::size_t frame) { return kExactValues[(frame + 3) % kValueCount]; }

// Appends v in little-endian order. The depth chooses between the two float layouts only when
// isFloat is set; otherwise v becomes a signed integer of bits / 8 bytes.
void appendSample(Bytes& b, bool isFloat, std::uint16_t bits, double v)
{
    if (isFloat && bits == 32) {
        const float f = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        appendU32(b, u);
    } else if (isFloat) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        // The low word goes first; with the byte order of appendU32 this gives the eight bytes of
        // a little-endian double.
        appendU32(b, static_cast<std::uint32_t>(u));
        appendU32(b, static_cast<std::uint32_t>(u >> 32));
    } else {
        // Scales by 2^(bits - 1): at 16 bits 0.5 becomes 16384, stored as 00 40, and -0.25 becomes
        // -8192, stored as 00 E0. Exactly +1.0 would give 32768, whose low 16 bits are the code
        // for -1.0, so PCM values must stay below +1.0.
        const auto code = static_cast<std::int64_t>(std::llround(std::ldexp(v, bits - 1)));
        for (int i = 0; i < bits / 8; ++i)
            b.push_back(static_cast<unsigned char>((static_cast<std::uint64_t>(code) >> (8 * i)) & 0xFF));
    }
}

Bytes patternData(std::uint32_t frames, std::uint16_t channels, bool isFloat, std::uint16_t bits)
{
    Bytes b;
    for (std::uint32_t i = 0; i < frames; ++i) {
        appendSample(b, isFloat, bits, leftValue(i));
        if (channels == 2)
            appendSample(b, isFloat, bits, rightValue(i));
    }
    return b;
}

// Wants two samples per frame even for a mono file, whose single channel must appear on both
// sides. The ASSERT macros leave this helper at the first wrong sample, so a broken decoder gives
// one message instead of thousands, but the calling test carries on.
void expectPattern(const ensemble::Audio& audio, std::uint32_t frames, std::uint16_t channels)
{
    ASSERT_EQ(audio.samples.size(), 2u * frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double expectedRight = channels == 2 ? rightValue(i) : leftValue(i);
        ASSERT_EQ(audio.samples[2 * i], static_cast<float>(leftValue(i))) << "frame " << i;
        ASSERT_EQ(audio.samples[2 * i + 1], static_cast<float>(expectedRight)) << "frame " << i;
    }
}

// Gives the text of the OfflineError the reader throws. An accepted file yields "(accepted)",
// which equals none of the messages above, so a missing refusal fails the comparison. Exceptions
// of other types pass through to the caller.
std::string refusalOf(const std::string& path)
{
    try {
        kelvora::readWavFile(path);
    } catch (const kelvora::OfflineError& e) {
        return e.what();
    }
    return "(accepted)";
}

// Rewrites the same in.wav on each call; writeFile truncates it, so nothing of a longer earlier
// case is left behind.
std::string refusalOf(const ScratchFolder& dir, const Bytes& bytes)
{
    const std::string path = dir.file("in.wav");
    writeFile(path, bytes);
    return refusalOf(path);
}

} // namespace

TEST(WavReader, DecodesEverySupportedLayoutExactly)
{
    struct Case {
        const char* name;
        std::uint16_t tag;      // as written in "fmt "
        std::size_t fmtSize;
        std::uint16_t subFormat;
        std::uint16_t channels;
        std::uint16_t bits;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"pcm16 mono", 1, 16, 0, 1, 16, 16000},
        {"pcm16 stereo", 1, 16, 0, 2, 16, 44100},
        {"pcm24 mono", 1, 16, 0, 1, 24, 48000},
        {"pcm24 stereo", 1, 16, 0, 2, 24, 44100},
        {"pcm32 mono", 1, 16, 0, 1, 32, 22050},
        {"pcm32 stereo", 1, 16, 0, 2, 32, 44100},
        {"float32 mono", 3, 16, 0, 1, 32, 44100},
        {"float32 stereo", 3, 18, 0, 2, 32, 44100},
        {"float64 mono", 3, 16, 0, 1, 64, 32000},
        {"float64 stereo 96 kHz", 3, 16, 0, 2, 64, 96000},
        {"extensible pcm24 stereo", 0xFFFE, 40, 1, 2, 24, 44100},
        {"extensible float32 mono", 0xFFFE, 40, 3, 1, 32, 88200},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An extensible file has 0xFFFE as its tag and names the encoding in the sub-format, so
        // both fields decide how the samples are written.
        const bool isFloat = c.tag == 3 || c.subFormat == 3;
        // A tenth of a second, for example 22050 / 10 = 2205 frames, which is the shortest length
        // accepted at each of these rates.
        const std::uint32_t frames = c.rate / 10;
        Bytes chunks;
        appendChunk(chunks, "fmt ", fmtBody(c.tag, c.channels, c.rate, c.bits, c.fmtSize, c.subFormat));
        appendChunk(chunks, "data", patternData(frames, c.channels, isFloat, c.bits));
        const std::string path = dir.file("in.wav");
        writeFile(path, riff(chunks));

        const ensemble::Audio audio = kelvora::readWavFile(path);
        EXPECT_EQ(audio.sampleRate, c.rate);
        expectPattern(audio, frames, c.channels);
    }
}

TEST(WavReader, DecodesFullScaleCodes)
{
    struct Case {
        std::uint16_t bits;
        Bytes sample;
        double expected;
    };
    // The codes at both ends of each depth, plus one that needs its sign taken from the top byte:
    // 01 00 FF is 0xFF0001, which lies 65535 below 0x1000000 and so means -65535. The largest
    // 24-bit code fits a float exactly, while the largest 32-bit one rounds to 1.0f, hence the
    // cast of the expected value below.
    const Case cases[] = {
        {16, {0xFF, 0x7F}, 32767.0 / 32768.0},
        {16, {0x00, 0x80}, -1.0},
        {24, {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608.0},
        {24, {0x00, 0x00, 0x80}, -1.0},
        {24, {0x01, 0x00, 0xFF}, -65535.0 / 8388608.0},
        {32, {0xFF, 0xFF, 0xFF, 0x7F}, 2147483647.0 / 2147483648.0},
        {32, {0x00, 0x00, 0x00, 0x80}, -1.0},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, expected " << c.expected);
        Bytes data;
        // 1600 mono frames at 16000 Hz make exactly 0.1 s and come back as 3200 samples.
        for (std::uint32_t i = 0; i < 1600; ++i)
            data.insert(data.end(), c.sample.begin(), c.sample.end());
        const std::string path = dir.file("in.wav");
        writeFile(path, simpleWav(1, 1, 16000, c.bits, data));
        const ensemble::Audio audio = kelvora::readWavFile(path);
        ASSERT_EQ(audio.samples.size(), 3200u);
        EXPECT_EQ(audio.samples.front(), static_cast<float>(c.expected));
        EXPECT_EQ(audio.samples.back(), static_cast<float>(c.expected));
    }
}

TEST(WavReader, FindsChunksInAnyOrderAndSkipsOthers)
{
    const std::uint32_t rate = 16000;
    const std::uint32_t frames = 1600;
    const Bytes fmt = fmtBody(1, 2, rate, 16);
    const Bytes data = patternData(frames, 2, false, 16);
    // Five bytes, so appendChunk adds a pad byte that the size field does not count. A reader that
    // skipped only five would look for the next header one byte too early.
    const Bytes oddList = {'I', 'N', 'F', 'O', 'x'};

    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    {
        Bytes c;
        appendChunk(c, "data", data);
        appendChunk(c, "fmt ", fmt);
        cases.push_back({"data before fmt", riff(c)});
    }
    {
        Bytes c;
        appendChunk(c, "LIST", oddList);
        appendChunk(c, "fmt ", fmt);
        appendChunk(c, "LIST", oddList);
        appendChunk(c, "data", data);
        appendChunk(c, "LIST", oddList);
        cases.push_back({"odd LIST chunks with pad bytes", riff(c)});
    }
    {
        Bytes c;
        // The first fmt asks for 8 bits, which the reader refuses, so the file decodes only if the
        // last fmt wins. The first data chunk is filled with 0x55 and is far too short, so using
        // it would show in the sample count.
        appendChunk(c, "fmt ", fmtBody(1, 2, rate, 8));
        appendChunk(c, "fmt ", Bytes(14, 0));
        appendChunk(c, "data", Bytes(400, 0x55));
        appendChunk(c, "fmt ", fmt);
        appendChunk(c, "data", data);
        cases.push_back({"later fmt and data override earlier ones, short fmt skipped", riff(c)});
    }
    {
        Bytes c;
        appendChunk(c, "fmt ", fmt);
        appendChunk(c, "data", data);
        Bytes f = riff(c);
        // Seven bytes, one fewer than the id and size of a chunk header take. They are added after
        // riff() has set its size field, so that field does not count them.
        f.insert(f.end(), {'j', 'u', 'n', 'k', 0xFF, 0xFF, 0xFF});
        cases.push_back({"trailing bytes too short for a header", f});
    }
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("in.wav");
        writeFile(path, c.file);
        const ensemble::Audio audio = kelvora::readWavFile(path);
        EXPECT_EQ(audio.sampleRate, rate);
        expectPattern(audio, frames, 2);
    }
}

TEST(WavReader, DurationBounds)
{
    struct Case {
        std::uint32_t rate;
        std::uint32_t frames;
        bool accepted;
    };
    // Both bounds are inclusive. At 44100 Hz the shortest file has 44100 / 10 = 4410 frames, and
    // at 16000 Hz the longest has 16000 * 600 = 9600000; one frame beyond either is refused.
    const Case cases[] = {
        {44100, 4409, false},
        {44100, 4410, true},
        {16001, 1599, false}, // the lower bound uses integer division: 16001 / 10 = 1600
        {16001, 1600, true},
        {16000, 16000 * 600, true},
        {16000, 16000 * 600 + 1, false},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz");
        const std::string path = dir.file("in.wav");
        writeFile(path, simpleWav(1, 1, c.rate, 16, silence(c.frames, 1, 16)));
        if (c.accepted) {
            const ensemble::Audio audio = kelvora::readWavFile(path);
            EXPECT_EQ(audio.samples.size(), 2u * c.frames);
        } else {
            EXPECT_EQ(refusalOf(path), kBadDuration);
        }
    }
}

TEST(WavReader, RefusesUnusableFilesWithTheirMessages)
{
    // A valid pair that most cases below alter in a single respect, so the message can be traced
    // to that change: 16-bit stereo has 4-byte frames, and 4410 of them last 0.1 s.
    const Bytes okFmt = fmtBody(1, 2, 44100, 16);
    const Bytes okData = silence(4410, 2, 16);
    auto withChunks = [](std::initializer_list<std::pair<const char*, Bytes>> list) {
        Bytes c;
        for (const auto& [id, body] : list)
            appendChunk(c, id, body);
        return riff(c);
    };

    struct Case {
        const char* name;
        Bytes file;
        std::string message;
    };
    // Cases with an unusual rate or format still carry about 0.1 s of data or more, so the
    // duration is not what gets them refused. The empty data chunk gives 12 + 8 + 16 + 8 = 44
    // bytes, one more than the 43-byte case, and so gets past the size check to the format
    // message. In the alignment case, byte 12 of the fmt body is the low byte of the block
    // alignment, changed from 4 to 8. Two extra data bytes make half a stereo frame.
    std::vector<Case> cases = {
        {"empty file", Bytes{}, kBadSize},
        // Too short: a file that begins like a WAV is too small, anything else is no audio file.
        {"43 bytes of a WAV's start", [] { Bytes b(43, 0); std::memcpy(&b[0], "RIFF", 4); std::memcpy(&b[8], "WAVE", 4); return b; }(), kBadSize},
        {"3 bytes of a WAV's start", Bytes{'R', 'I', 'F'}, kBadSize},
        {"43 zero bytes", Bytes(43, 0), kNotAudio},
        {"6 bytes of text", Bytes{'h', 'o', 'l', 'a', '\n', '\n'}, kNotAudio},
        {"riff but not wave, 20 bytes", [] { Bytes b(20, 0); std::memcpy(&b[0], "RIFF", 4); std::memcpy(&b[8], "AVI ", 4); return b; }(), kNotAudio},
        {"junk after an id3 tag", [] { Bytes b = {'I', 'D', '3', 4, 0}; b.resize(2000, 0xFB); return b; }(), kNotAudio},
        {"riff but not wave",
         [&] { Bytes b = withChunks({{"fmt ", okFmt}, {"data", okData}}); std::memcpy(&b[8], "AVI ", 4); return b; }(),
         kNotAudio},
        {"data size past the end",
         [&] { Bytes c; appendChunk(c, "fmt ", okFmt); appendChunk(c, "data", okData, okData.size() + 2); return riff(c); }(),
         kTruncated},
        {"8 junk bytes whose size overruns",
         [&] { Bytes b = withChunks({{"fmt ", okFmt}, {"data", okData}}); b.insert(b.end(), {'j', 'u', 'n', 'k', 1, 0, 0, 0}); return b; }(),
         kTruncated},
        {"44 bytes with an empty data chunk", withChunks({{"fmt ", okFmt}, {"data", Bytes{}}}), kUnsupported},
        {"no data chunk", withChunks({{"fmt ", okFmt}, {"LIST", okData}}), kUnsupported},
        {"no fmt chunk", withChunks({{"data", okData}}), kUnsupported},
        {"only a short fmt chunk", withChunks({{"fmt ", Bytes(okFmt.begin(), okFmt.begin() + 14)}, {"data", okData}}), kUnsupported},
        {"8-bit pcm", withChunks({{"fmt ", fmtBody(1, 2, 44100, 8)}, {"data", silence(4410, 2, 8)}}), kUnsupported},
        {"20-bit pcm", withChunks({{"fmt ", fmtBody(1, 1, 44100, 20)}, {"data", Bytes(4410 * 3, 0)}}), kUnsupported},
        {"64-bit pcm", withChunks({{"fmt ", fmtBody(1, 1, 44100, 64)}, {"data", silence(4410, 1, 64)}}), kUnsupported},
        {"16-bit float", withChunks({{"fmt ", fmtBody(3, 1, 44100, 16)}, {"data", silence(4410, 1, 16)}}), kUnsupported},
        {"a-law", withChunks({{"fmt ", fmtBody(6, 1, 44100, 16)}, {"data", silence(4410, 1, 16)}}), kUnsupported},
        {"three channels", withChunks({{"fmt ", fmtBody(1, 3, 44100, 16)}, {"data", silence(4410, 3, 16)}}), kUnsupported},
        {"no channels", withChunks({{"fmt ", fmtBody(1, 0, 44100, 16)}, {"data", okData}}), kUnsupported},
        {"8000 Hz", withChunks({{"fmt ", fmtBody(1, 2, 8000, 16)}, {"data", silence(800, 2, 16)}}), kUnsupported},
        {"15999 Hz", withChunks({{"fmt ", fmtBody(1, 2, 15999, 16)}, {"data", silence(1600, 2, 16)}}), kUnsupported},
        {"96001 Hz", withChunks({{"fmt ", fmtBody(1, 2, 96001, 16)}, {"data", silence(9601, 2, 16)}}), kUnsupported},
        {"192000 Hz", withChunks({{"fmt ", fmtBody(1, 2, 192000, 16)}, {"data", silence(19200, 2, 16)}}), kUnsupported},
        {"extensible with an 18-byte fmt", withChunks({{"fmt ", fmtBody(0xFFFE, 2, 44100, 16, 18)}, {"data", okData}}), kUnsupported},
        {"extensible with an unknown sub-format", withChunks({{"fmt ", fmtBody(0xFFFE, 2, 44100, 16, 40, 2)}, {"data", okData}}), kUnsupported},
        {"block alignment not channels x bytes",
         [&] { Bytes f = okFmt; f[12] = 8; return withChunks({{"fmt ", f}, {"data", okData}}); }(), kUnsupported},
        {"data not a whole number of frames",
         withChunks({{"fmt ", okFmt}, {"data", Bytes(okData.size() + 2, 0)}}), kUnsupported},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusalOf(dir, c.file), c.message);
    }
}

TEST(WavReader, RefusesMissingAndOversizedFiles)
{
    ScratchFolder dir;
    EXPECT_EQ(refusalOf(dir.file("missing.wav")), kOpenFailed);
    EXPECT_EQ(refusalOf(std::string()), kOpenFailed);

    // A sparse file costs no disk; only its size matters to the reader.
    const std::string big = dir.file("big.wav");
    writeFile(big, simpleWav(1, 2, 44100, 16, silence(4410, 2, 16)));
    // One byte more than 512 * 1024 * 1024 = 536870912. The file starts as a valid WAV, so its
    // size is the reason for the refusal.
    std::filesystem::resize_file(big, 536870913);
    EXPECT_EQ(refusalOf(big), kBadSize);
}

TEST(WavReader, RefusesAnythingButARegularFileAtOnce)
{
    ScratchFolder dir;
    // A folder, a device and a named pipe with no writer all get the can't-open message.
    // Opening the pipe must not wait for a writer: the read runs on a thread of its own,
    // and if it is still waiting after 2 s the test fails and opens the writing end to
    // release it.
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Joining an empty name to the scratch path gives the folder itself, with a trailing
    // separator.
    EXPECT_EQ(refusalOf(dir.file("")), kOpenFailed) << "a folder";
    EXPECT_EQ(refusalOf(std::string("/dev/null")), kOpenFailed);

    std::promise<std::string> refusal;
    std::future<std::string> result = refusal.get_future();
    // The thread uses fifo and refusal by reference, so it has to be joined before they go out of
    // scope. refusalOf turns an OfflineError into a value; any other exception leaving the thread
    // would end the whole test program.
    std::thread reader([&] { refusal.set_value(refusalOf(fifo)); });
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a named pipe blocks";
        // With a reader already waiting, this open returns at once. Closing the writing end then
        // gives the reader an end of file, so the join below can finish.
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ::close(writer);
    }
    reader.join();
    EXPECT_EQ(result.get(), kOpenFailed);
}

TEST(WavReader, FloatLevelLimitIsCheckedInDoublePrecision)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint16_t bits;
        double left;
        double right;
        bool accepted;
    };
    // The limit is inclusive at 8.0 in both directions. The next float above it is 2^-20 higher
    // and the next double 2^-49 higher, so a check made after narrowing to float would miss the
    // 64-bit case. The bad values are spread over both channels and both signs.
    const Case cases[] = {
        {32, 8.0, -8.0, true},
        {64, 8.0, -8.0, true},
        {32, std::nextafter(8.0f, 9.0f), 0.0, false},
        {64, std::nextafter(8.0, 9.0), 0.0, false}, // would round to 8.0f, but is refused first
        {32, 0.0, -std::nextafter(8.0f, 9.0f), false},
        {32, 0.0, nan, false},
        {64, nan, 0.0, false},
        {32, -inf, 0.0, false},
        {64, 0.0, inf, false},
    };
    ScratchFolder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << "-bit float " << c.left << " / " << c.right);
        Bytes data;
        // 4410 frames at 44100 Hz, all 0.25 except the last, so a level check that does not reach
        // the end of the data would accept a bad file.
        for (std::uint32_t i = 0; i < 4410; ++i) {
            const bool last = i == 4409; // the odd value sits in the last frame
            appendSample(data, true, c.bits, last ? c.left : 0.25);
            appendSample(data, true, c.bits, last ? c.right : 0.25);
        }
        const std::string path = dir.file("in.wav");
        writeFile(path, simpleWav(3, 2, 44100, c.bits, data));
        if (c.accepted) {
            const ensemble::Audio audio = kelvora::readWavFile(path);
            EXPECT_EQ(audio.samples[2 * 4409], static_cast<float>(c.left));
            EXPECT_EQ(audio.samples[2 * 4409 + 1], static_cast<float>(c.right));
        } else {
            EXPECT_EQ(refusalOf(path), kBadValues);
        }
    }
}
