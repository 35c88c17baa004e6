#pragma once
// The label file: CSV, one header line, then one row per face per image or
// frame. Pixel coordinates have their origin at the centre of the top-left
// pixel (x right, y down); divide by the image width and height for the
// tracker's normalised coordinates.

#include "FaceWorld/Renderer.h"

#include <string>
#include <vector>

namespace faceworld {

// Column names, in order.
std::vector<std::string> labelColumns();
std::string labelHeader();
// One row. file names the image or video, frame its number, timeMs its time.
std::string labelRow(const std::string& file, int frame, double timeMs, int face, const Scene& scene,
                     const FaceLabel& label);

// Parses a label file back into rows of named values (for tools and tests).
// Returns false on a malformed file.
bool readLabelFile(const std::string& path, std::vector<std::string>& columns,
                   std::vector<std::vector<std::string>>& rows);

}  // namespace faceworld
