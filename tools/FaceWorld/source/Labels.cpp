// CSV label rows.

#include "FaceWorld/Labels.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace faceworld {

namespace {

// Appends a comma and then v with the given number of decimals; a negative value that rounds to
// all zeros, such as -0.0001 at 3 decimals giving ",-0.000", is written as ",0.000" instead.
void num(std::string& s, double v, int decimals)
{
    char buf[64];
    // buf[0] is always the comma, so a minus sign can only sit at buf[1].
    std::snprintf(buf, sizeof buf, ",%.*f", decimals, v);
    // No negative zero.
    if (buf[1] == '-') {
        bool zero = true;
        // Only a digit 1 to 9 after the sign makes the value nonzero; zeros and the decimal point
        // are ignored.
        for (const char* p = buf + 2; *p; ++p)
            if (*p >= '1' && *p <= '9')
                zero = false;
        if (zero) {
            s += ',';
            s += buf + 2;
            return;
        }
    }
    s += buf;
}

}  // namespace

std::vector<std::string> labelColumns()
{
    // These fixed columns must stay in the same order that labelRow appends its cells.
    std::vector<std::string> c = {"file",      "frame",     "time_ms",   "face",      "width",     "height",
                                  "focal",     "rot_x",     "rot_y",     "rot_z",     "tx",        "ty",
                                  "tz",        "gaze_v",    "gaze_h",    "gaze_dx",   "gaze_dy",   "gaze_dz",
                                  "eye_open_l", "eye_open_r", "pupil_l_x", "pupil_l_y", "pupil_r_x", "pupil_r_y",
                                  "iris_l_r",  "iris_r_r",  "pupil_l_r", "pupil_r_r", "box_x",     "box_y",
                                  "box_w",     "box_h",     "bounds_x0", "bounds_y0", "bounds_x1", "bounds_y1"};
    // Shape units, then action units, then three columns per head-model feature point; for example
    // group 2 index 1 gives p2.1_x, p2.1_y and p2.1_v.
    for (int u = 0; u < SHAPE_UNIT_COUNT; ++u)
        c.push_back(std::string("su_") + shapeUnitName(u));
    for (int u = 0; u < ACTION_UNIT_COUNT; ++u)
        c.push_back(std::string("au_") + actionUnitName(u));
    for (const FeatureVertex& f : headModel().points) {
        const std::string p = "p" + std::to_string(f.group) + "." + std::to_string(f.index);
        c.push_back(p + "_x");
        c.push_back(p + "_y");
        c.push_back(p + "_v");
    }
    return c;
}

std::string labelHeader()
{
    std::string s;
    for (const std::string& c : labelColumns()) {
        if (!s.empty())
            s += ',';
        s += c;
    }
    return s + '\n';
}

// The row has as many cells as labelColumns only when l.su, l.au and l.points hold one entry per
// shape unit, action unit and head-model point.
std::string labelRow(const std::string& file, int frame, double timeMs, int face, const Scene& scene,
                     const FaceLabel& l)
{
    std::string s = file;
    s += ',' + std::to_string(frame);
    num(s, timeMs, 3);
    s += ',' + std::to_string(face) + ',' + std::to_string(scene.width) + ',' + std::to_string(scene.height);
    num(s, scene.focal, 6);
    for (double v : l.rotation)
        num(s, v, 6);
    for (double v : l.translation)
        num(s, v, 6);
    num(s, l.gaze[0], 6);
    num(s, l.gaze[1], 6);
    num(s, l.gazeDirection.x, 6);
    num(s, l.gazeDirection.y, 6);
    num(s, l.gazeDirection.z, 6);
    num(s, l.eyeOpen[0], 4);
    num(s, l.eyeOpen[1], 4);
    for (int e = 0; e < 2; ++e) {
        num(s, l.pupil[e][0], 4);
        num(s, l.pupil[e][1], 4);
    }
    for (int e = 0; e < 2; ++e)
        num(s, l.irisRadius[e], 4);
    for (int e = 0; e < 2; ++e)
        num(s, l.pupilRadius[e], 4);
    for (double v : l.box)
        num(s, v, 4);
    for (double v : l.bounds)
        num(s, v, 4);
    for (double v : l.su)
        num(s, v, 5);
    for (double v : l.au)
        num(s, v, 5);
    for (const PointLabel& p : l.points) {
        num(s, p.x, 4);
        num(s, p.y, 4);
        // Visibility is written as its integer value, not through num.
        s += ',' + std::to_string(p.visibility);
    }
    return s + '\n';
}

// Cells are split on every comma with no quoting. The result is false if the file cannot be
// opened, has no header line, or has any nonblank row whose cell count differs from the header's.
// A header-only file gives true with no rows.
bool readLabelFile(const std::string& path, std::vector<std::string>& columns,
                   std::vector<std::vector<std::string>>& rows)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // The outputs are cleared only after the open succeeds, so a failure found later leaves the
    // header and the rows read so far in place.
    columns.clear();
    rows.clear();
    std::string line;
    auto split = [](const std::string& l) {
        std::vector<std::string> out;
        std::string cell;
        std::istringstream ss(l);
        while (std::getline(ss, cell, ','))
            out.push_back(cell);
        // getline yields no cell after a final comma, so "a,b," would give two cells; this adds
        // the empty third one.
        if (!l.empty() && l.back() == ',')
            out.push_back("");
        return out;
    };
    if (!std::getline(in, line))
        return false;
    columns = split(line);
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        rows.push_back(split(line));
        if (rows.back().size() != columns.size())
            return false;
    }
    // An empty header line splits into no cells and fails here.
    return !columns.empty();
}

}  // namespace faceworld
