/*
 * Writes a chart as an SVG string. renderChartSvg sets up one Mapping per axis, then appends the
 * frame, grid and tick labels, the axis titles, the clipped series and last the legend; the order
 * matters because SVG paints later elements over earlier ones. escapeHtml and niceTicks also serve
 * the pages that build the charts.
 */
#include "SvgChart.hpp"

#include "NumberText.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

// Maps a value range onto a pixel range. The pixel range may run backwards, as it does for y,
// where larger values need smaller coordinates.
struct Mapping {
    double from0, from1, to0, to1;
    bool logarithmic;

    double operator()(double v) const
    {
        // The floor of 1e-12 keeps zero and negative values out of the logarithm. On a 20 to 20000
        // axis, 200 lands a third of the way along.
        const double a = logarithmic ? std::log10(std::max(v, 1e-12)) : v;
        const double lo = logarithmic ? std::log10(std::max(from0, 1e-12)) : from0;
        const double hi = logarithmic ? std::log10(std::max(from1, 1e-12)) : from1;
        // An empty or reversed value range puts all values at to0 and avoids a division by zero.
        const double t = hi > lo ? (a - lo) / (hi - lo) : 0.0;
        return to0 + t * (to1 - to0);
    }
};

// One decimal is finer than the eye can tell and keeps long point lists short.
std::string px(double v)
{
    return formatFixed(v, 1);
}

// Expects points already in pixels and separated by spaces, with at least two of them for a
// visible line.
void appendPolyline(std::string& out, const std::string& points, const ChartSeries& s)
{
    out += "<polyline fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"" + px(s.strokeWidth)
           + "\" stroke-linejoin=\"round\"";
    if (s.dashed)
        out += " stroke-dasharray=\"6 4\"";
    out += " points=\"" + points + "\"/>\n";
}

} // namespace

// Replaces the five characters that could end a text or a quoted attribute. It is not idempotent:
// escaping twice would show the entities as text.
std::string escapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<double> niceTicks(double minimum, double maximum, int count)
{
    std::vector<double> ticks;
    // Written as a negation so that a NaN limit also ends here with no ticks.
    if (!(maximum > minimum) || count < 1)
        return ticks;
    const double raw = (maximum - minimum) / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    // Takes the smallest round step that is not under the raw one. For -21 to -3 with count 7 the
    // raw step is 2.57, so the step is 5 and the ticks are -20, -15, -10 and -5. The 10 covers raw
    // steps above 5 times the power.
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    // The small tolerances keep ticks that rounding has pushed just past either limit, and a
    // near-zero tick becomes exactly 0 so that its label carries no minus sign.
    for (double v = std::ceil(minimum / step - 1e-9) * step; v <= maximum + step * 1e-9; v += step)
        ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return ticks;
}

std::string renderChartSvg(const Chart& c)
{
    const double left = kChartLeft, top = kChartTop;
    const double right = c.width - kChartRight, bottom = c.height - kChartBottom;
    const Mapping mx{c.x.minimum, c.x.maximum, left, right, c.x.logarithmic};
    // Bottom comes before top because SVG's y grows downwards.
    const Mapping my{c.y.minimum, c.y.maximum, bottom, top, c.y.logarithmic};
    // The clip path is found by id across the whole page, so charts on one page need different
    // ids.
    const std::string clip = c.id + "-area";

    std::string out;
    out += "<svg id=\"" + escapeHtml(c.id) + "\" class=\"chart\" width=\""
           + std::to_string(c.width) + "\" height=\"" + std::to_string(c.height) + "\" viewBox=\"0 0 "
           + std::to_string(c.width) + " " + std::to_string(c.height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<defs><clipPath id=\"" + escapeHtml(clip) + "\"><rect x=\"" + px(left) + "\" y=\"" + px(top)
           + "\" width=\"" + px(right - left) + "\" height=\"" + px(bottom - top) + "\"/></clipPath></defs>\n";
    out += "<rect x=\"" + px(left) + "\" y=\"" + px(top) + "\" width=\"" + px(right - left) + "\" height=\""
           + px(bottom - top) + "\" fill=\"#ffffff\" stroke=\"#b0b0b0\"/>\n";

    // Labels are matched by the tick's own index, so a tick skipped for being outside the plot
    // does not shift the ones after it.
    auto tickText = [](const ChartAxis& axis, std::size_t i) {
        return i < axis.tickLabels.size() ? axis.tickLabels[i] : formatFixed(axis.ticks[i], axis.decimals);
    };
    for (std::size_t i = 0; i < c.x.ticks.size(); ++i) {
        const double x = mx(c.x.ticks[i]);
        if (x < left - 0.5 || x > right + 0.5)
            continue;
        out += "<line x1=\"" + px(x) + "\" y1=\"" + px(top) + "\" x2=\"" + px(x) + "\" y2=\"" + px(bottom)
               + "\" stroke=\"#e6e6e6\"/>\n";
        out += "<text x=\"" + px(x) + "\" y=\"" + px(bottom + 16) + "\" text-anchor=\"middle\" fill=\"#333\">"
               + escapeHtml(tickText(c.x, i)) + "</text>\n";
    }
    for (std::size_t i = 0; i < c.y.ticks.size(); ++i) {
        const double y = my(c.y.ticks[i]);
        if (y < top - 0.5 || y > bottom + 0.5)
            continue;
        out += "<line x1=\"" + px(left) + "\" y1=\"" + px(y) + "\" x2=\"" + px(right) + "\" y2=\"" + px(y)
               + "\" stroke=\"#e6e6e6\"/>\n";
        out += "<text x=\"" + px(left - 6) + "\" y=\"" + px(y + 4) + "\" text-anchor=\"end\" fill=\"#333\">"
               + escapeHtml(tickText(c.y, i)) + "</text>\n";
    }
    if (!c.x.label.empty())
        out += "<text x=\"" + px((left + right) / 2) + "\" y=\"" + px(c.height - 6.0)
               + "\" text-anchor=\"middle\" fill=\"#333\">" + escapeHtml(c.x.label) + "</text>\n";
    if (!c.y.label.empty())
        out += "<text x=\"14\" y=\"" + px((top + bottom) / 2) + "\" text-anchor=\"middle\" fill=\"#333\" transform=\"rotate(-90 14 "
               + px((top + bottom) / 2) + ")\">" + escapeHtml(c.y.label) + "</text>\n";

    out += "<g clip-path=\"url(#" + escapeHtml(clip) + ")\">\n";
    for (const ChartSeries& s : c.series) {
        const std::size_t n = std::min(s.x.size(), s.y.size());
        if (s.mark == ChartMark::Line) {
            std::string points;
            std::size_t inRun = 0;
            // Runs one step past the end: i == n counts as unusable and so flushes the last run
            // through the same branch as a gap.
            for (std::size_t i = 0; i <= n; ++i) {
                const bool usable = i < n && std::isfinite(s.x[i]) && std::isfinite(s.y[i]);
                if (usable) {
                    if (!points.empty())
                        points += ' ';
                    points += px(mx(s.x[i])) + "," + px(my(s.y[i]));
                    ++inRun;
                } else {
                    // A run of one point has no length to draw and is dropped.
                    if (inRun > 1)
                        appendPolyline(out, points, s);
                    points.clear();
                    inRun = 0;
                }
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]))
                    continue;
                const double x = mx(s.x[i]), y = my(s.y[i]);
                if (s.mark == ChartMark::Circle)
                    out += "<circle cx=\"" + px(x) + "\" cy=\"" + px(y) + "\" r=\"" + px(2.0 * s.strokeWidth)
                           + "\" fill=\"" + s.colour + "\"/>\n";
                else
                    out += "<line x1=\"" + px(x - 14) + "\" y1=\"" + px(y) + "\" x2=\"" + px(x + 14) + "\" y2=\""
                           + px(y) + "\" stroke=\"" + s.colour + "\" stroke-width=\"" + px(s.strokeWidth) + "\"/>\n";
            }
        }
    }
    out += "</g>\n";

    // Legend above the plot area, left to right.
    double lx = left;
    for (const ChartSeries& s : c.series) {
        if (s.label.empty())
            continue;
        const double ly = 14;
        if (s.mark == ChartMark::Circle)
            out += "<circle cx=\"" + px(lx + 9) + "\" cy=\"" + px(ly) + "\" r=\"4\" fill=\"" + s.colour + "\"/>\n";
        else
            out += "<line x1=\"" + px(lx) + "\" y1=\"" + px(ly) + "\" x2=\"" + px(lx + 18) + "\" y2=\"" + px(ly)
                   + "\" stroke=\"" + s.colour + "\" stroke-width=\"3\"" + (s.dashed ? " stroke-dasharray=\"6 4\"" : "")
                   + "/>\n";
        out += "<text x=\"" + px(lx + 24) + "\" y=\"" + px(ly + 4) + "\" fill=\"#222\">" + escapeHtml(s.label)
               + "</text>\n";
        // Estimates the text at 7 pixels per byte, as no font metrics are at hand: "MEZCLA" moves
        // the next entry by 24 + 42 + 18 = 84 pixels.
        lx += 24 + 7.0 * static_cast<double>(s.label.size()) + 18;
    }
    out += "</svg>\n";
    return out;
}

} // namespace kelvora
