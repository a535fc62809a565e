// Film-template detection: the three code bands seen through the adapter and their decision.
#pragma once

#include "platform/types.h"

// Template types found through the adapter.
inline constexpr int kTemplateNone = 0;      // light everywhere
inline constexpr int kTemplateSlides = 1;
inline constexpr int kTemplateStrip = 2;
inline constexpr int kTemplateLarge = 3;
inline constexpr int kTemplateUnusable = -1; // dark everywhere

// The type coded in the last `testLines` of an 8-bit image (`lines` lines of `width` pixels,
// `pitch` bytes apart):
// each line splits into left, middle and right bands of width / 3, and a band whose largest
// pixel exceeds `threshold` is open.
int ClassifyTemplate(const BYTE* image, DWORD width, DWORD pitch, DWORD lines, DWORD testLines, DWORD threshold);
