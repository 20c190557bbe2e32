#pragma once
// The slot colours and the check that they stay apart for red-green colour
// blindness: pass a dark blue-green, fail a light vermilion (they differ in
// lightness as well as hue), stop a neutral grey, running a blue.
#include <array>

namespace zvrk::window {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

namespace palette {
inline constexpr const char* kPass = "#006d5b";
inline constexpr const char* kFail = "#ff5a1f";
inline constexpr const char* kStop = "#b0b0b0";
inline constexpr const char* kRun = "#2b6cd6";
inline constexpr const char* kWait = "#ffe066";
}  // namespace palette

Rgb rgb_of(const char* hex);  // "#rrggbb"

enum class Vision { Normal, Deuteranopia, Protanopia };
// The colour as seen with full deuteranopia or protanopia (Machado, Oliveira
// and Fernandes 2009, severity 1, applied in linear RGB).
Rgb simulate(Rgb c, Vision v);
// CIE76 colour difference in CIELAB (D65); about 2 is just noticeable, above
// 20 two colours are told apart at a glance.
double delta_e(Rgb a, Rgb b);

}  // namespace zvrk::window
