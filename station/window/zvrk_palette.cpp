// Slot colours and colour-vision simulation.
#include "station/window/zvrk_palette.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace zvrk::window {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// Each row gives one output channel as a weighted sum of the input's linear red, green and blue;
// simulate picks one of the two matrices from the Vision value.
constexpr Matrix kDeuteranopia{
    {{0.367322, 0.860646, -0.227968}, {0.280085, 0.672501, 0.047413}, {-0.011820, 0.042940, 0.968881}}};
constexpr Matrix kProtanopia{
    {{0.152286, 1.052583, -0.204868}, {0.114503, 0.786281, 0.099216}, {-0.003882, -0.048116, 1.051998}}};

// Decodes one 0..255 sRGB channel to linear light in 0..1 with the sRGB transfer curve: 0 gives 0,
// 255 gives 1, and the smallest values take the straight-line part.
double to_linear(int c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

int from_linear(double v) {
    // The matrices have negative weights, so a mixed channel can fall below 0 or rise above 1;
    // clamping keeps the result a valid 0..255 channel.
    v = std::clamp(v, 0.0, 1.0);
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(s * 255));
}

// Linear RGB to XYZ, with X and Z divided by the D65 white so that white becomes (1, 1, 1), then
// CIELAB: 255, 255, 255 gives L 100 with a and b near 0.
std::array<double, 3> lab(Rgb c) {
    const double r = to_linear(c.r);
    const double g = to_linear(c.g);
    const double b = to_linear(c.b);
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

}  // namespace

// Reads the two hex digits after the leading '#' for each channel, so "#ff8000" gives 255, 128, 0;
// the first character is skipped, not checked.
Rgb rgb_of(const char* hex) {
    const std::string h(hex);
    const auto part = [&h](std::size_t at) {
        return static_cast<int>(std::strtol(h.substr(at, 2).c_str(), nullptr, 16));
    };
    return {part(1), part(3), part(5)};
}

Rgb simulate(Rgb c, Vision v) {
    // Normal vision returns the colour untouched; any other value picks a matrix, and every value
    // but Deuteranopia gets the protanopia one.
    if (v == Vision::Normal) return c;
    const Matrix& m = v == Vision::Deuteranopia ? kDeuteranopia : kProtanopia;
    const std::array<double, 3> in{to_linear(c.r), to_linear(c.g), to_linear(c.b)};
    std::array<int, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = from_linear(m[i][0] * in[0] + m[i][1] * in[1] + m[i][2] * in[2]);
    return {out[0], out[1], out[2]};
}

// Straight-line distance between the two CIELAB points; identical colours give 0.
double delta_e(Rgb a, Rgb b) {
    const auto la = lab(a);
    const auto lb = lab(b);
    return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                     (la[2] - lb[2]) * (la[2] - lb[2]));
}

}  // namespace zvrk::window
