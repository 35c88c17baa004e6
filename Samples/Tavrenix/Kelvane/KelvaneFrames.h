#pragma once
// Per-frame arithmetic of the Kelvane loop, kept apart so tests reach it.

#include <cmath>
#include <limits>

namespace kelvane {

// Time stamp in milliseconds of frame index at the given frame rate:
// index x (1000 / fps) truncated toward zero. A rate that is not a positive
// finite number, or a stamp that does not fit a long, gives -1 (the tracker
// then keeps its own clock).
inline long frameTimeStamp(unsigned index, double fps)
{
    if (!std::isfinite(fps) || fps <= 0.0)
        return -1;
    const double period = 1000.0 / fps;
    const double stamp = static_cast<double>(index) * period;
    if (!std::isfinite(stamp) || stamp >= static_cast<double>(std::numeric_limits<long>::max()))
        return -1;
    return static_cast<long>(stamp);
}

// A capture property as an int, truncated toward zero; NaN gives 0 and values
// beyond the int range the nearest int.
inline int propertyToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Status text of one face: 1 OK, 2 RECOVERING, 0 OFF, anything else INIT.
inline const char* statusText(int status)
{
    switch (status) {
    case 1:
        return "OK";
    case 2:
        return "RECOVERING";
    case 0:
        return "OFF";
    default:
        return "INIT";
    }
}

// Frames per second of one tracking call; a call under a millisecond is inf.
inline double callRate(long trackingTimeMs)
{
    if (trackingTimeMs == 0)
        return std::numeric_limits<double>::infinity();
    return 1000.0 / static_cast<double>(trackingTimeMs);
}

}  // namespace kelvane
