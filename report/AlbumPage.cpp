/*
 * Builds a self-contained HTML page that compares the loudness of an album's tracks. albumPageHtml
 * writes the heading, the rule's text, the chart and a table with one row per track, while
 * albumChart turns the same summary into chart series and hands them to renderChartSvg. Both read
 * the summary without changing it, and both use a track's measured and mastered flags to decide
 * which of its figures to show. In the chart, index 1 of the per-proposal arrays gives the album
 * line and the aim bars.
 */
#include "AlbumPage.hpp"

#include "NumberText.hpp"
#include "SvgChart.hpp"
#include "VisualReport.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora {

namespace {

std::string albumChart(const AlbumSummary& a)
{
    Chart c;
    c.id = "plot-album";
    c.height = 340;
    const std::size_t n = a.tracks.size();
    // Track i sits at x = i + 1 and the axis leaves half a slot on either side, so three tracks
    // span 0.5 to 3.5 with ticks at 1, 2 and 3.
    c.x.minimum = 0.5;
    c.x.maximum = static_cast<double>(n) + 0.5;
    for (std::size_t i = 0; i < n; ++i)
        c.x.ticks.push_back(static_cast<double>(i + 1));
    c.x.label = "tema";

    double high = a.targetLufs, low = a.targetLufs;
    auto widen = [&](float v) {
        // Levels at or next to the -90 default carry no usable loudness; letting them in would
        // stretch the axis and flatten the real differences.
        if (v > -89.0f) {
            high = std::max<double>(high, v);
            low = std::min<double>(low, v);
        }
    };
    for (const AlbumTrack& t : a.tracks) {
        if (t.measured)
            widen(t.mixLufs);
        if (t.mastered)
            for (int k = 0; k < kProposalCount; ++k) {
                widen(t.masterLufs[k]);
                widen(t.aimLufs[k]);
            }
    }
    // Rounds outwards to multiples of 3 and adds 3 more, so marks keep clear of the frame: levels
    // from -16.2 to -14 give an axis from -21 to -9.
    c.y.maximum = std::ceil(high / 3.0) * 3.0 + 3.0;
    c.y.minimum = std::floor(low / 3.0) * 3.0 - 3.0;
    c.y.ticks = niceTicks(c.y.minimum, c.y.maximum, 7);
    c.y.label = "LUFS integrados";

    ChartSeries level;
    // With no track mastered there is no album level, so both the label and the line fall back on
    // the target.
    level.label = "NIVEL DEL ALBUM (EQUILIBRAR) " + formatFixed(a.haveLevels ? a.levelLufs[1] : a.targetLufs, 1) + " LUFS";
    level.colour = kTargetColour;
    level.dashed = true;
    level.x = {c.x.minimum, c.x.maximum};
    level.y = {a.haveLevels ? a.levelLufs[1] : a.targetLufs, a.haveLevels ? a.levelLufs[1] : a.targetLufs};
    c.series.push_back(level);

    ChartSeries aims;
    aims.label = "NIVEL DE CADA TEMA";
    aims.colour = kTargetColour;
    aims.mark = ChartMark::Bar;
    ChartSeries mixes;
    mixes.label = "MEZCLA";
    mixes.colour = kMixColour;
    mixes.mark = ChartMark::Circle;
    std::array<ChartSeries, kProposalCount> masters;
    for (int k = 0; k < kProposalCount; ++k) {
        masters[k].label = proposalName(k);
        masters[k].colour = kProposalColours[k];
        masters[k].mark = ChartMark::Circle;
        // The renderer draws circles with a radius of twice this width: 5 pixels for proposal 1, 4
        // for the others.
        masters[k].strokeWidth = k == 1 ? 2.5 : 2.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const AlbumTrack& t = a.tracks[i];
        const double x = static_cast<double>(i + 1);
        if (t.measured) {
            mixes.x.push_back(x);
            mixes.y.push_back(t.mixLufs);
        }
        if (t.mastered) {
            aims.x.push_back(x);
            aims.y.push_back(t.aimLufs[1]);
            for (int k = 0; k < kProposalCount; ++k) {
                // The three proposals side by side around the track's place.
                masters[k].x.push_back(x + 0.12 * (k - 1));
                masters[k].y.push_back(t.masterLufs[k]);
            }
        }
    }
    // Later series are painted over earlier ones, so the circles stay visible on top of the aim
    // bars.
    c.series.push_back(aims);
    c.series.push_back(mixes);
    for (ChartSeries& s : masters)
        c.series.push_back(s);
    return renderChartSvg(c);
}

} // namespace

std::string albumPageHtml(const AlbumSummary& a)
{
    std::string h = htmlPageStart("Kelvora Master - album");
    h += "<h1>Kelvora Master: album</h1>\n";
    h += "<p class=\"sub\">" + std::to_string(a.tracks.size()) + " temas | Objetivo " + formatFixed(a.targetLufs, 1)
         + " LUFS | Techo " + formatFixed(a.ceilingDb, 1) + " dBFS</p>\n";
    h += "<p class=\"note\">Regla del album: el master de la mezcla mas fuerte llega al objetivo; cada otro tema queda "
         "por debajo tanto como su mezcla estaba por debajo de la mas fuerte, exacto hasta 6 LU, despues la mitad de "
         "cada LU adicional y nunca mas de 12 LU. CONSERVAR e IMPACTAR siguen la misma regla 1.5 LU por debajo y por "
         "encima. Cada master se ajusta con una ganancia fija; una subida se detiene en el techo de pico "
         "reconstruido.</p>\n";

    h += "<h2>Sonoridad de cada tema frente al nivel del album</h2>\n";
    h += albumChart(a);

    h += "<h2>Temas</h2>\n<table id=\"album-tracks\">\n<tr><th>#</th><th>Tema</th><th>Mezcla<br>LUFS</th>"
         "<th>Bajo la mas<br>fuerte LU</th><th>Bajo el album<br>LU</th>";
    for (int k = 0; k < kProposalCount; ++k)
        h += std::string("<th>") + proposalName(k) + "<br>nivel / medido</th>";
    h += "<th>Pico rec.<br>max. dBFS</th><th>Estado</th></tr>\n";
    for (std::size_t i = 0; i < a.tracks.size(); ++i) {
        const AlbumTrack& t = a.tracks[i];
        h += "<tr><td>" + std::to_string(i + 1) + "</td><td class=\"name\">" + escapeHtml(t.name) + "</td>";
        h += t.measured ? "<td>" + formatFixed(t.mixLufs, 1) + "</td><td>" + formatFixed(t.belowLoudestLu, 1) + "</td>"
                        : std::string("<td>-</td><td>-</td>");
        // Both branches must fill the same six cells after the mix columns, or the row would no
        // longer line up with the header.
        if (t.mastered) {
            h += "<td>" + formatFixed(t.offsetLu, 1) + "</td>";
            float peak = -90.0f;
            for (int k = 0; k < kProposalCount; ++k) {
                h += "<td>" + formatFixed(t.aimLufs[k], 1) + " / " + formatFixed(t.masterLufs[k], 1) + "</td>";
                peak = std::max(peak, t.truePeakDb[k]);
            }
            h += "<td>" + formatFixed(peak, 1) + "</td><td class=\"ok\">OK</td>";
        } else {
            // Five dashes stand for the rule's distance, the three proposals and the peak. Their
            // number is fixed here, so a change of kProposalCount needs this line changed too.
            h += "<td>-</td><td>-</td><td>-</td><td>-</td><td>-</td><td class=\"fail error\">" + escapeHtml(t.error) + "</td>";
        }
        h += "</tr>\n";
    }
    h += "</table>\n";
    h += htmlPageEnd();
    return h;
}

} // namespace kelvora
