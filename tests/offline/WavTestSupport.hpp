#pragma once

// Helpers for the WAV reader and writer tests: byte-level WAV fixtures built in memory and a
// scratch folder per test that is removed afterwards.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

namespace wavtest {

using Bytes = std::vector<unsigned char>;

inline void appendU16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<unsigned char>(v & 0xFF));
    b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}

inline void appendU32(Bytes& b, std::uint32_t v)
{
    appendU16(b, v & 0xFFFF);
    appendU16(b, v >> 16);
}

inline void appendId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// One chunk with its pad byte when the data size is odd. `declaredSize` overrides the size
// field to fake truncated or damaged files.
inline void appendChunk(Bytes& b, const char* id, const Bytes& data, long long declaredSize = -1)
{
    appendId(b, id);
    appendU32(b, declaredSize >= 0 ? static_cast<std::uint32_t>(declaredSize)
                                   : static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() % 2 != 0)
        b.push_back(0);
}

// A "fmt " body: 16 bytes plain, 18 with a zero extension size, or 40 for the extensible
// layout, whose sub-format identifier starts with `subFormat`.
inline Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits, std::size_t size = 16, std::uint16_t subFormat = 0)
{
    Bytes f;
    const std::uint32_t align = channels * bits / 8u;
    appendU16(f, tag);
    appendU16(f, channels);
    appendU32(f, rate);
    appendU32(f, rate * align);
    appendU16(f, align);
    appendU16(f, bits);
    if (size >= 18)
        appendU16(f, size >= 40 ? 22 : 0);
    if (size >= 40) {
        appendU16(f, bits);       // valid bits
        appendU32(f, channels == 2 ? 3 : 4); // channel mask
        appendU16(f, subFormat);  // first two bytes of the sub-format identifier
        const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        f.insert(f.end(), tail, tail + 14);
    }
    f.resize(size, 0);
    return f;
}

inline Bytes riff(const Bytes& chunks)
{
    Bytes b;
    appendId(b, "RIFF");
    appendU32(b, static_cast<std::uint32_t>(4 + chunks.size()));
    appendId(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// Sample data for `frames` frames of silence in any layout.
inline Bytes silence(std::uint32_t frames, std::uint16_t channels, std::uint16_t bits)
{
    return Bytes(static_cast<std::size_t>(frames) * channels * bits / 8, 0);
}

// The usual fmt-then-data file.
inline Bytes simpleWav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                       std::uint16_t bits, const Bytes& data)
{
    Bytes chunks;
    appendChunk(chunks, "fmt ", fmtBody(tag, channels, rate, bits));
    appendChunk(chunks, "data", data);
    return riff(chunks);
}

inline void writeFile(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void writeFile(const std::filesystem::path& p, const std::string& s)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

inline Bytes readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> listFolder(const std::filesystem::path& p)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p))
        names.push_back(e.path().filename().string());
    return names;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvora-wav-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

} // namespace wavtest
