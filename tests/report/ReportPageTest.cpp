// The visual report's page as text: self-contained, escaped, every plot present, and
// curves that break at missing values instead of carrying "nan" into the drawing.
#include "SvgChart.hpp"
#include "VisualReport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kelvora {
namespace {

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A small report filled by hand: 10 s, a loudness history, one band spectrum and traces.
VisualReport handMadeReport()
{
    VisualReport r;
    r.title = "mezcla <final> & \"v2\".wav";
    r.sampleRate = 48000;
    r.durationSeconds = 10.0;
    r.ceilingDb = -1.0f;
    r.targetLufs = -14.0f;
    r.recommended = 1;
    r.reportText = "DIAGNOSTICO\n<script>alert(1)</script> & mas\n";
    for (int i = 0; i < kReportSignals; ++i) {
        r.figures[i].name = i == 0 ? "MEZCLA" : proposalName(i - 1);
        r.figures[i].integratedLufs = -20.0f + 3.0f * i;
        r.figures[i].isMaster = i > 0;
        r.figures[i].checks = MasterChecks{true, true, i != 3, true};
        r.shortTerm[i].lufs = {-22.0f + i, -20.0f + i, std::numeric_limits<float>::quiet_NaN(), -19.0f + i, -18.0f + i};
        r.spectrum[i] = thirdOctaveBands(48000.0);
        r.matchedDb[i].assign(r.spectrum[i].centreHz.size(), -40.0);
    }
    for (int k = 0; k < kProposalCount; ++k) {
        r.differenceDb[k].assign(r.spectrum[0].centreHz.size(), 0.5 * k);
        r.gainTraces[k] = GainTrace{48000, 512, 256, std::vector<float>(900, 1.5f), std::vector<float>(900, 0.5f)};
    }
    return r;
}

TEST(ReportPage, SelfContainedEscapedAndComplete)
{
    const std::string page = visualReportHtml(handMadeReport());
    // Nothing is fetched: no links, sources, scripts, imports or remote addresses; the only
    // url() references are the page's own clip paths.
    for (const char* banned : {"http:", "https:", "src=", "href=", "<link", "<script", "@import", "//"})
        EXPECT_EQ(count(page, banned), 0u) << banned;
    EXPECT_EQ(count(page, "url("), count(page, "url(#"));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);

    // The file name and the report text appear as text, never as markup.
    EXPECT_NE(page.find("mezcla &lt;final&gt; &amp; &quot;v2&quot;.wav"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; mas"), std::string::npos);

    for (const char* id : {"plot-short-term", "plot-spectrum", "plot-spectrum-difference", "plot-reduction-0",
                           "plot-reduction-1", "plot-reduction-2"})
        EXPECT_EQ(count(page, std::string("<svg id=\"") + id + "\""), 1u) << id;
    // The recommended proposal's row, and only it, stands out.
    EXPECT_EQ(count(page, "<tr class=\"recommended\">"), 1u);
    const std::size_t row = page.find("<tr class=\"recommended\">");
    EXPECT_NE(page.find("EQUILIBRAR<span class=\"badge\">RECOMENDADA", row), std::string::npos);
    EXPECT_EQ(count(page, ">REVISAR</td>"), 1u); // IMPACTAR's dynamics check failed
    EXPECT_EQ(count(page, ">CUMPLE</td>"), 2u);

    // A missing loudness value splits the curve in two instead of writing "nan": every
    // coordinate is a plain number.
    std::size_t polylines = 0;
    for (std::size_t at = page.find("points=\""); at != std::string::npos; at = page.find("points=\"", at + 1)) {
        const std::size_t begin = at + 8, end = page.find('"', begin);
        const std::string points = page.substr(begin, end - begin);
        EXPECT_EQ(points.find_first_not_of("0123456789.,- "), std::string::npos) << points;
        ++polylines;
    }
    // Loudness: 2 pieces per signal and the target; spectrum 4, difference 1 + 3, reduction 6.
    EXPECT_EQ(polylines, 9u + 4u + 4u + 6u);
}

TEST(ReportPage, ToneCorrectionLineMarksBandsAtTheLimitAndTheEqIsDrawn)
{
    VisualReport r = handMadeReport();
    const float corrections[4] = {-1.24f, 0.4f, 0.8f, 2.5f};
    std::copy(corrections, corrections + 4, r.toneCorrectionDb);
    r.correctionAtLimit = {false, false, false, true};
    r.toneEqHz = {100.0, 1000.0, 10000.0};
    for (int k = 0; k < kProposalCount; ++k)
        r.toneEqDb[k] = {1.0, 0.0, -1.0};
    const std::string page = visualReportHtml(r);
    EXPECT_NE(page.find("<p class=\"correction\" id=\"tone-correction\">Correccion tonal (graves/medios bajos/medios/"
                        "agudos): -1.2 / +0.4 / +0.8 / <span class=\"clamped\" title=\"en el limite de la correccion\">"
                        "+2.5</span> dB</p>"),
              std::string::npos);
    EXPECT_EQ(count(page, "class=\"clamped\""), 1u);
    EXPECT_EQ(count(page, "Marcada: banda en el limite"), 1u);
    // One dashed EQ curve per proposal, in the difference chart only.
    const std::size_t chart = page.find("<svg id=\"plot-spectrum-difference\"");
    const std::size_t end = page.find("</svg>", chart);
    for (int k = 0; k < kProposalCount; ++k) {
        const std::string label = std::string("EQ tonal ") + proposalName(k);
        EXPECT_EQ(count(page, label), 1u);
        const std::size_t at = page.find(label);
        EXPECT_TRUE(at > chart && at < end) << label;
    }

    r.correctionAtLimit = {};
    const std::string unmarked = visualReportHtml(r);
    EXPECT_EQ(count(unmarked, "class=\"clamped\""), 0u);
    EXPECT_EQ(count(unmarked, "Marcada:"), 0u);
    EXPECT_NE(unmarked.find("+0.8 / +2.5 dB</p>"), std::string::npos);
}

TEST(ReportPage, ChartMapsValuesIntoThePlotArea)
{
    Chart c;
    c.id = "t";
    c.width = 400;
    c.height = 200;
    c.x = ChartAxis{20.0, 20000.0, true, {}, {}, 0, ""};
    c.y = ChartAxis{-10.0, 10.0, false, {}, {}, 0, ""};
    ChartSeries s;
    s.colour = "#123456";
    s.x = {20.0, 632.455532, 20000.0}; // the middle one is halfway on the log scale
    s.y = {-10.0, 0.0, 10.0};
    c.series = {s};
    const std::string svg = renderChartSvg(c);
    // Left edge 64, right edge 400 - 16, top 30, bottom 200 - 44.
    EXPECT_NE(svg.find("points=\"64.0,156.0 224.0,93.0 384.0,30.0\""), std::string::npos) << svg;
}

} // namespace
} // namespace kelvora
