// Checks a browser's picture of a report page: inside the plot area of each named chart there
// must be drawn pixels, and pixels of each expected curve colour.
// Usage: kelvora_plot_pixel_check PAGE.png BOXES.txt EXPECT.txt
//   BOXES.txt  "id left top width height" per chart (tools/render-page.sh writes it)
//   EXPECT.txt "id #rrggbb [#rrggbb ...]" per chart to check
// Prints one line per chart and a closing "N passed, N failed"; exits 1 on any failure.
#include "SvgChart.hpp"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Box {
    int left, top, width, height;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[3 * (static_cast<std::size_t>(y) * width + x)]; }
};

bool readPng(const char* path, Picture& p)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path))
        return false;
    image.format = PNG_FORMAT_RGB;
    p.width = static_cast<int>(image.width);
    p.height = static_cast<int>(image.height);
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) != 0;
}

bool parseColour(const std::string& text, int rgb[3])
{
    if (text.size() != 7 || text[0] != '#')
        return false;
    for (int i = 0; i < 3; ++i)
        rgb[i] = static_cast<int>(std::strtol(text.substr(1 + 2 * i, 2).c_str(), nullptr, 16));
    return true;
}

int channelDistance(const unsigned char* px, const int rgb[3])
{
    int worst = 0;
    for (int i = 0; i < 3; ++i)
        worst = std::max(worst, std::abs(px[i] - rgb[i]));
    return worst;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PAGE.png BOXES.txt EXPECT.txt\n", argv[0]);
        return 2;
    }
    Picture picture;
    if (!readPng(argv[1], picture)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::map<std::string, Box> boxes;
    {
        std::ifstream in(argv[2]);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string id;
            Box b{};
            if (s >> id >> b.left >> b.top >> b.width >> b.height)
                boxes[id] = b;
        }
    }

    int passed = 0, failed = 0;
    std::ifstream expect(argv[3]);
    std::string line;
    while (std::getline(expect, line)) {
        std::istringstream s(line);
        std::string id;
        if (!(s >> id) || id[0] == '#')
            continue;
        bool ok = true;
        std::string detail;
        const auto found = boxes.find(id);
        if (found == boxes.end()) {
            std::printf("FAIL %s: not on the page\n", id.c_str());
            ++failed;
            continue;
        }
        // The plot area, two pixels inside its frame.
        const Box& b = found->second;
        const int x0 = b.left + kelvora::kChartLeft + 2, x1 = b.left + b.width - kelvora::kChartRight - 2;
        const int y0 = b.top + kelvora::kChartTop + 2, y1 = b.top + b.height - kelvora::kChartBottom - 2;
        if (x0 < 0 || y0 < 0 || x1 > picture.width || y1 > picture.height || x1 <= x0 || y1 <= y0) {
            std::printf("FAIL %s: box outside the picture\n", id.c_str());
            ++failed;
            continue;
        }
        // Drawn: clearly darker than the white background and its light grid.
        const int white[3] = {255, 255, 255};
        long drawn = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                drawn += channelDistance(picture.at(x, y), white) > 48;
        const long area = static_cast<long>(x1 - x0) * (y1 - y0);
        detail += " drawn " + std::to_string(drawn) + "/" + std::to_string(area);
        if (drawn * 1000 < area * 3)
            ok = false;
        std::string colour;
        while (s >> colour) {
            int rgb[3];
            if (!parseColour(colour, rgb)) {
                std::fprintf(stderr, "bad colour %s\n", colour.c_str());
                return 2;
            }
            long hits = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    hits += channelDistance(picture.at(x, y), rgb) <= 30;
            detail += " " + colour + " " + std::to_string(hits);
            if (hits < 40)
                ok = false;
        }
        std::printf("%s %s:%s\n", ok ? "ok  " : "FAIL", id.c_str(), detail.c_str());
        (ok ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
