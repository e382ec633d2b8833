#pragma once
// A small line and marker chart written as inline SVG, for pages that must open in any browser
// without scripts or external resources. Coordinates are computed here; the browser only
// draws. Curves are clipped to the plot area and break where a y value is not finite.
#include <string>
#include <vector>

namespace kelvora {

struct ChartAxis {
    double minimum = 0.0;
    double maximum = 1.0;
    bool logarithmic = false;
    std::vector<double> ticks;             // values with a grid line and a label
    std::vector<std::string> tickLabels;   // one per tick; empty: the value with `decimals`
    int decimals = 0;
    std::string label;
};

enum class ChartMark { Line, Circle, Bar };

struct ChartSeries {
    std::string label;     // legend text; empty: left out of the legend
    std::string colour;    // "#rrggbb"
    std::vector<double> x;
    std::vector<double> y;
    ChartMark mark = ChartMark::Line;
    bool dashed = false;
    double strokeWidth = 2.0;
};

struct Chart {
    std::string id;        // the svg element's id
    int width = 960;
    int height = 300;
    ChartAxis x;
    ChartAxis y;
    std::vector<ChartSeries> series;
};

// Margins around the plot area, in pixels: the legend above, tick labels left and below.
constexpr int kChartLeft = 64;
constexpr int kChartRight = 16;
constexpr int kChartTop = 30;
constexpr int kChartBottom = 44;

std::string renderChartSvg(const Chart& chart);

// Ticks at 1, 2 or 5 times a power of ten, about `count` of them across [minimum, maximum].
std::vector<double> niceTicks(double minimum, double maximum, int count);

// Text made safe for HTML and SVG content and attribute values.
std::string escapeHtml(const std::string& text);

} // namespace kelvora
