// libFuzzer target for the WAV reader. The reader takes a path, so each input is written to a
// per-process scratch file (on /dev/shm when there is one) and read back. A refusal must be an
// OfflineError; an accepted file must satisfy every promise the reader makes about its buffer.

#include "OfflineError.hpp"
#include "WavReader.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

std::string scratchPath()
{
    const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/kelvora-wav-fuzz-" + std::to_string(::getpid()) + ".wav";
}

const std::string& path()
{
    static const std::string p = [] {
        std::atexit([] { std::remove(scratchPath().c_str()); });
        return scratchPath();
    }();
    return p;
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path().c_str(), "wb");
    check(f != nullptr);
    check(size == 0 || std::fwrite(data, 1, size, f) == size);
    check(std::fclose(f) == 0);

    ensemble::Audio audio;
    try {
        audio = kelvora::readWavFile(path());
    } catch (const kelvora::OfflineError&) {
        return 0;
    }

    check(audio.sampleRate >= 16000 && audio.sampleRate <= 96000);
    check(audio.samples.size() % 2 == 0);
    const std::size_t frames = audio.samples.size() / 2;
    check(frames >= audio.sampleRate / 10 && frames <= std::size_t{audio.sampleRate} * 600);
    check(frames * 2 <= size); // every frame takes at least two bytes of the file
    for (float s : audio.samples)
        check(std::isfinite(s) && std::fabs(s) <= 8.0f);
    return 0;
}
