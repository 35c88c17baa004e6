#pragma once
// The Kelvane application: tracks one video with one tracker, prints a status
// line per frame and writes the annotated frames to ./output.avi.

#include <string>

// Tracks every frame of videoPath with a tracker built from cfgPath. Returns
// false when the configuration, the video or the output cannot be opened.
bool trackFromAVI(const std::string& cfgPath, const std::string& videoPath);
