#pragma once
// The editor's palette: opaque 8-bit RGB colours. The first four are the ones the
// editor keeps as members; the rest are fixed constants of the drawing routines.
#include <cstdint>

namespace kelvora {

struct Rgb {
    uint8_t r, g, b;
};

constexpr bool operator==(Rgb a, Rgb b) noexcept { return a.r == b.r && a.g == b.g && a.b == b.b; }

namespace theme {
constexpr Rgb textColor{236, 239, 241};
constexpr Rgb mutedColor{146, 159, 171};
constexpr Rgb accentColor{172, 133, 255};
constexpr Rgb goldColor{240, 203, 132};
constexpr Rgb backgroundColor{10, 10, 16};
constexpr Rgb panelColor{18, 18, 27};
constexpr Rgb separatorColor{42, 54, 66};
constexpr Rgb buttonShadowColor{8, 9, 14};
constexpr Rgb buttonActiveTop{95, 67, 148};
constexpr Rgb buttonActiveBottom{57, 41, 88};
constexpr Rgb buttonIdleTop{44, 45, 58};
constexpr Rgb buttonIdleBottom{27, 28, 38};
constexpr Rgb buttonIdleOutline{65, 66, 82};
constexpr Rgb tickUnlitColor{53, 54, 68};
constexpr Rgb knobTrackColor{43, 42, 58};
constexpr Rgb knobShadowColor{7, 8, 13};
constexpr Rgb knobBodyTop{86, 86, 108};
constexpr Rgb knobBodyBottom{22, 23, 32};
constexpr Rgb knobBodyOutline{94, 93, 116};
constexpr Rgb knobCapTop{39, 39, 54};
constexpr Rgb knobCapBottom{18, 19, 28};
constexpr Rgb pointerColor{224, 209, 255};
constexpr Rgb valueBoxColor{12, 13, 21};
constexpr Rgb meterTrackColor{38, 48, 58};
constexpr Rgb overlayColor{24, 23, 35};
} // namespace theme

} // namespace kelvora
