/*
 * Renders synthetic grayscale face images with labelled landmarks from a simple 3-D head model.
 * Each sample seeds its own random stream from the options' seed and its index, then paints a
 * cluttered background. It then either stops, giving an empty image, or draws a posed ellipsoid
 * head. Feature points are listed for the left side and centre line, mirrored to the right,
 * rotated and projected orthographically by a Projector, and painted back to front. Lighting, blur
 * and noise are applied in floating point, and the labels are the same projected points moved to
 * pixel-centre coordinates, with visibility judged from the rotated surface normal.
 */
#include "trainers/DrawnFaces.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "trainers/Random.h"

namespace trainers {

namespace {

// Degree-to-radian factor; every angle passed around in this file is in degrees.
constexpr double kDegree = 3.141592653589793 / 180.0;

// Head frame: x toward the image's right for a frontal face (the face's left
// side), y down, z toward the camera. The head is an ellipsoid.
constexpr double kA = 0.78, kB = 1.12, kC = 0.8, kCentreY = 0.05;

struct Point3 {
    double x, y, z;
};

// Depth of the ellipsoid's front surface at (x, y), so features sit on the skin; outside the
// head's outline the root's argument is clamped to zero. Example: at x = 0, y = kCentreY the depth
// is kC = 0.8.
double surfaceZ(double x, double y)
{
    const double u = x / kA, v = (y - kCentreY) / kB;
    return kC * std::sqrt(std::max(0.0, 1.0 - u * u - v * v));
}

// A labelled point in the head frame before per-sample shape changes; group and index name the
// label.
struct Feature {
    int group, index;
    double x, y, bump;  // bump: height above the ellipsoid
};

// Left-side (x > 0) and centre points; right-side ones are their mirrors.
const std::vector<Feature>& leftAndCentre()
{
    // Built once on first use; the contour points are generated in a loop instead of listed.
    static const std::vector<Feature> features = [] {
        std::vector<Feature> f = {
            // eyes: corners, lids, pupils
            {3, 7, 0.43, -0.20, 0.0}, {3, 11, 0.17, -0.20, 0.0}, {3, 1, 0.30, -0.265, 0.02},
            {3, 3, 0.30, -0.145, 0.01}, {3, 9, 0.38, -0.25, 0.015}, {3, 13, 0.38, -0.155, 0.01},
            {3, 5, 0.30, -0.205, 0.03},
            // brows
            {4, 1, 0.14, -0.42, 0.03}, {4, 3, 0.30, -0.47, 0.03}, {4, 5, 0.46, -0.42, 0.02},
            // nose
            {9, 15, 0.0, -0.20, 0.06}, {9, 3, 0.0, 0.16, 0.25}, {9, 5, 0.12, 0.20, 0.06}, {9, 1, 0.06, 0.22, 0.10},
            // outer lips
            {8, 1, 0.0, 0.43, 0.06}, {8, 2, 0.0, 0.61, 0.05}, {8, 3, 0.25, 0.51, 0.02}, {8, 5, 0.14, 0.445, 0.05},
            {8, 7, 0.14, 0.585, 0.04}, {8, 10, 0.06, 0.425, 0.06},
            // inner lips
            {2, 2, 0.0, 0.505, 0.05}, {2, 3, 0.0, 0.52, 0.05}, {2, 4, 0.2, 0.51, 0.03}, {2, 6, 0.1, 0.505, 0.045},
            {2, 8, 0.1, 0.515, 0.045},
        };
        // contour from the temple to the chin
        for (int k = 1; k <= 8; ++k) {
            // Contour angles run from 4 degrees at k = 1 to 77.5 degrees at k = 8 in 10.5-degree
            // steps, on an ellipse a little inside the head's outline; the indices are the odd
            // numbers 1 to 15, and the chin point 17 sits on the centre line. Example: k = 1 gives
            // about (0.738, 0.093).
            const double phi = (4.0 + 10.5 * (k - 1)) * kDegree;
            f.push_back({13, 2 * k - 1, 0.74 * std::cos(phi), 0.02 + 1.05 * std::sin(phi), -0.02});
        }
        f.push_back({13, 17, 0.0, 1.08, -0.02});
        return f;
    }();
    return features;
}

struct Pose {
    double r[3][3];
};

// Returns Ry · (Rx · Rz), so a point is rolled first, then pitched, then yawed.
Pose makePose(double yaw, double pitch, double roll)
{
    const double cy = std::cos(yaw * kDegree), sy = std::sin(yaw * kDegree);
    const double cp = std::cos(pitch * kDegree), sp = std::sin(pitch * kDegree);
    const double cr = std::cos(roll * kDegree), sr = std::sin(roll * kDegree);
    const double ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const double rx[3][3] = {{1, 0, 0}, {0, cp, -sp}, {0, sp, cp}};
    const double rz[3][3] = {{cr, -sr, 0}, {sr, cr, 0}, {0, 0, 1}};
    double t[3][3] = {};
    Pose p{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                t[i][j] += rx[i][k] * rz[k][j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                p.r[i][j] += ry[i][k] * t[k][j];
    return p;
}

Point3 rotate(const Pose& p, const Point3& v)
{
    return {p.r[0][0] * v.x + p.r[0][1] * v.y + p.r[0][2] * v.z, p.r[1][0] * v.x + p.r[1][1] * v.y + p.r[1][2] * v.z,
            p.r[2][0] * v.x + p.r[2][1] * v.y + p.r[2][2] * v.z};
}

// Outward normal of the ellipsoid at a point near its surface.
Point3 normalAt(const Point3& v)
{
    // Gradient of the ellipsoid's implicit equation, normalised to unit length.
    Point3 n{v.x / (kA * kA), (v.y - kCentreY) / (kB * kB), v.z / (kC * kC)};
    const double l = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    return {n.x / l, n.y / l, n.z / l};
}

// Orthographic camera: rotates a head-frame point by the pose, scales it by pixels per head unit
// and shifts it to the image position (cx, cy); depth is dropped, so there is no perspective.
struct Projector {
    Pose pose;
    double scale, cx, cy;
    cv::Point2f operator()(const Point3& v) const
    {
        const Point3 r = rotate(pose, v);
        return {float(cx + scale * r.x), float(cy + scale * r.y)};
    }
    // True when the rotated outward normal points toward the camera by more than limit; a larger
    // limit demands a more frontal view of that point.
    bool facing(const Point3& v, double limit = 0.0) const { return rotate(pose, normalAt(v)).z > limit; }
};

void drawBackground(cv::Mat& image, Rng& rng)
{
    // Base grey level a plus a linear gradient of up to 0.4 grey levels per pixel, measured from
    // the image centre so the middle stays near a; saturate_cast keeps every pixel within 0 to
    // 255.
    const double a = rng.uniform(40, 215), gx = rng.uniform(-0.4, 0.4), gy = rng.uniform(-0.4, 0.4);
    for (int r = 0; r < image.rows; ++r) {
        auto* row = image.ptr<uint8_t>(r);
        for (int c = 0; c < image.cols; ++c)
            row[c] = cv::saturate_cast<uint8_t>(a + gx * (c - image.cols / 2) + gy * (r - image.rows / 2));
    }
    // Random clutter of filled rectangles, discs, lines and ellipses in random greys over the
    // gradient; the upper size bound is a quarter of the width, and never less than 5 pixels.
    const int shapes = rng.range(3, 14);
    for (int i = 0; i < shapes; ++i) {
        const cv::Scalar value(rng.uniform(0, 255));
        const cv::Point centre(rng.range(0, image.cols - 1), rng.range(0, image.rows - 1));
        const int size = rng.range(4, std::max(5, image.cols / 4));
        switch (rng.range(0, 3)) {
        case 0:
            cv::rectangle(image, cv::Rect(centre.x - size / 2, centre.y - size / 3, size, size * 2 / 3), value,
                          cv::FILLED);
            break;
        case 1:
            cv::circle(image, centre, size / 2, value, cv::FILLED, cv::LINE_AA);
            break;
        case 2:
            cv::line(image, centre, cv::Point(rng.range(0, image.cols - 1), rng.range(0, image.rows - 1)), value,
                     rng.range(1, 6), cv::LINE_AA);
            break;
        default:
            cv::ellipse(image, centre, cv::Size(size / 2, size / 4), rng.uniform(0, 180), 0, 360, value, cv::FILLED,
                        cv::LINE_AA);
            break;
        }
    }
}

// Rounds each point to the nearest pixel for the OpenCV drawing calls, which take integer points.
std::vector<cv::Point> toInt(const std::vector<cv::Point2f>& pts)
{
    std::vector<cv::Point> out;
    for (const cv::Point2f& p : pts)
        out.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
    return out;
}

void fillPolygon(cv::Mat& image, const std::vector<cv::Point2f>& pts, double value)
{
    const std::vector<cv::Point> ip = toInt(pts);
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{ip}, cv::Scalar(value), cv::LINE_AA);
}

// Fills the convex hull of the points; with fewer than three points nothing is drawn.
void fillHull(cv::Mat& image, const std::vector<cv::Point2f>& pts, double value)
{
    if (pts.size() < 3)
        return;
    std::vector<cv::Point> hull;
    cv::convexHull(toInt(pts), hull);
    cv::fillConvexPoly(image, hull, cv::Scalar(value), cv::LINE_AA);
}

}  // namespace

Sample DrawnFaces::sample(size_t index) const
{
    const DrawnFaceOptions& o = m_options;
    // The seed combines the options' seed, a constant tag and the index, so each index draws from
    // its own random stream.
    Rng rng(streamSeed(o.seed, 0x44524157u, index));
    Sample s;
    s.image = cv::Mat(o.height, o.width, CV_8UC1);
    drawBackground(s.image, rng);
    // Empty samples keep only the lightly blurred background and are returned with no points and
    // the Sample's default pose.
    if (rng.uniform() < o.emptyFraction) {
        cv::GaussianBlur(s.image, s.image, cv::Size(3, 3), rng.uniform(0.1, 1.0));
        return s;
    }

    s.yaw = float(rng.uniform(-o.maxYaw, o.maxYaw));
    s.pitch = float(rng.uniform(-o.maxPitch, o.maxPitch));
    s.roll = float(rng.uniform(-o.maxRoll, o.maxRoll));
    // Face side in pixels, as a fraction of the shorter image side.
    const double side = rng.uniform(o.minFaceSide, o.maxFaceSide) * std::min(o.width, o.height);
    Projector proj;
    // The labelled yaw is the detection's: positive turns the face's right
    // side (x < 0 here) away from the camera.
    proj.pose = makePose(-s.yaw, s.pitch, s.roll);
    // About 1.35 head units span the face side; for example, a side of 135 px gives 100 px per
    // unit.
    proj.scale = side / 1.35;
    const double margin = 1.2 * proj.scale;
    // Keeps the face centre at least 1.2 units (margin) from each border; when the face is too big
    // for that, the range collapses to the image middle. Example: width 100 and scale 50 give a
    // margin of 60, which is more than 50, so cx is exactly 50.
    proj.cx = rng.uniform(std::min(margin, o.width / 2.0), std::max(o.width - margin, o.width / 2.0));
    proj.cy = rng.uniform(std::min(margin, o.height / 2.0), std::max(o.height - margin, o.height / 2.0));

    // Face shape and expression.
    const double eyeSpread = rng.uniform(0.92, 1.08), mouthOpen = rng.chance(0.5) ? rng.uniform(0.0, 0.12) : 0.0;
    const double gazeX = rng.uniform(-0.04, 0.04), gazeY = rng.uniform(-0.02, 0.02);
    // Places one feature in the head frame, with sign +1 for the left side and −1 for its mirror.
    // It applies eye spread to eyes and brows, gaze to the pupils and the open mouth to the lower
    // lip points, then lifts the point onto the surface plus its bump.
    auto place = [&](const Feature& f, double sign) {
        double x = sign * f.x, y = f.y;
        if (f.group == 3 || f.group == 4)
            x *= eyeSpread;
        if (f.group == 3 && (f.index == 5 || f.index == 6)) {
            x += gazeX;
            y += gazeY;
        }
        const bool lower = (f.group == 8 && (f.index == 2 || f.index == 7 || f.index == 8)) ||
                           (f.group == 2 && (f.index == 3 || f.index == 8 || f.index == 9));
        if (lower)
            y += mouthOpen;
        // The jaw drops with the mouth: contour points below y = 0.3 move down in proportion, so
        // the chin at 1.08 moves by 0.975 · mouthOpen, while points above 0.3 stay put.
        if (f.group == 13)
            y += mouthOpen * std::max(0.0, (y - 0.3) / 0.8);
        return Point3{x, y, surfaceZ(x, y) + f.bump};
    };
    struct Placed {
        int group, index;
        Point3 v;
    };
    std::vector<Placed> placed;
    for (const Feature& f : leftAndCentre()) {
        placed.push_back({f.group, f.index, place(f, 1.0)});
        // A point that is its own mirror lies on the centre line and is kept only once.
        const int partner = OrlithSDK::FDP::getMirrorPointIndex(f.group, f.index);
        if (partner != f.index)
            placed.push_back({f.group, partner, place(f, -1.0)});
    }
    // Finds a placed point by group and index with a linear search; a name that is not present
    // falls back to the first placed point.
    auto at = [&](int g, int i) -> const Point3& {
        for (const Placed& p : placed)
            if (p.group == g && p.index == i)
                return p.v;
        return placed.front().v;
    };
    // Ears: twelve points around an upright ellipse on each side, behind the cheek.
    std::vector<Placed> ears;
    for (int side2 = 0; side2 < 2; ++side2) {
        const double sign = side2 == 0 ? 1.0 : -1.0;
        for (int k = 0; k < 12; ++k) {
            const double t = 2.0 * 3.141592653589793 * k / 12.0;
            // Ear ellipse at |x| about 0.8, just outside the head's half-width kA and set back in
            // z. Indices are odd on the left and even on the right, which earPolygon uses to pick
            // one side.
            const Point3 v{sign * (0.8 + 0.03 * std::cos(t)), -0.1 + 0.2 * std::sin(t), -0.08 + 0.1 * std::cos(t)};
            ears.push_back({10, 2 * k + 1 + side2, v});
        }
    }

    const double skin = rng.uniform(90, 220);
    const double dark = std::max(0.0, skin - rng.uniform(60, 110));
    auto project = [&](const std::vector<std::pair<int, int>>& names) {
        std::vector<cv::Point2f> out;
        for (auto [g, i] : names)
            out.push_back(proj(at(g, i)));
        return out;
    };
    auto earPolygon = [&](int side2) {
        std::vector<cv::Point2f> out;
        for (const Placed& e : ears)
            if ((e.index - 1) % 2 == side2)
                out.push_back(proj(e.v));
        return out;
    };
    // An ear is near when the head's +x or −x axis rotates toward the camera.
    auto earNear = [&](int side2) { return rotate(proj.pose, Point3{side2 == 0 ? 1.0 : -1.0, 0, 0}).z > 0; };

    // Far ears are painted before the head so the head covers them; near ears are painted after
    // it.
    for (int e = 0; e < 2; ++e)
        if (!earNear(e))
            fillPolygon(s.image, earPolygon(e), skin * 0.85);
    std::vector<cv::Point2f> headPts, hairPts;
    const bool hair = rng.chance(0.7);
    // Samples a 24 × 24 grid over the ellipsoid. The hull of all projected points is the head's
    // silhouette. The hull of the points high on the crown (y < −0.62 and either away from the
    // front or above −0.8) is the hair cap, painted over the skin.
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 24; ++j) {
            const double th = 3.141592653589793 * (i + 0.5) / 24.0, ph = 2.0 * 3.141592653589793 * j / 24.0;
            const Point3 v{kA * std::sin(th) * std::cos(ph), kCentreY - kB * std::cos(th), kC * std::sin(th) * std::sin(ph)};
            headPts.push_back(proj(v));
            if (v.y < -0.62 && (v.z < 0.55 || v.y < -0.8))
                hairPts.push_back(proj(v));
        }
    }
    fillHull(s.image, headPts, skin);
    if (hair)
        fillHull(s.image, hairPts, rng.uniform(10, 90));
    for (int e = 0; e < 2; ++e)
        if (earNear(e))
            fillPolygon(s.image, earPolygon(e), skin * 0.85);

    const double sclera = std::min(255.0, skin + rng.uniform(10, 50));
    for (int sideSign = 0; sideSign < 2; ++sideSign) {
        const bool left = sideSign == 0;
        const int outer = left ? 7 : 12, inner = left ? 11 : 8, up = left ? 1 : 2, low = left ? 3 : 4;
        const int upOuter = left ? 9 : 10, lowOuter = left ? 13 : 14, pupil = left ? 5 : 6;
        // Skips an eye whose pupil faces the camera by 0.15 or less, so the eye on a strongly
        // turned-away side is not painted.
        if (!proj.facing(at(3, pupil), 0.15))
            continue;
        // Sclera outline goes outer corner, upper lid, inner corner, lower lid, in drawing order
        // around the eye.
        fillPolygon(s.image, project({{3, outer}, {3, upOuter}, {3, up}, {3, inner}, {3, low}, {3, lowOuter}}), sclera);
        const cv::Point2f c = proj(at(3, pupil));
        // Pupil radius is 0.065 head units, at least one pixel; the same value is reported as
        // irisRadius below.
        cv::circle(s.image, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))),
                   std::max(1, int(std::lround(0.065 * proj.scale))), cv::Scalar(dark * 0.5), cv::FILLED, cv::LINE_AA);
        const std::vector<cv::Point> brow = toInt(project({{4, left ? 5 : 6}, {4, left ? 3 : 4}, {4, left ? 1 : 2}}));
        cv::polylines(s.image, brow, false, cv::Scalar(dark), std::max(1, int(0.05 * proj.scale)), cv::LINE_AA);
    }
    const std::vector<cv::Point> noseLine = toInt(project({{9, 15}, {9, 3}}));
    cv::polylines(s.image, noseLine, false, cv::Scalar(skin * 0.8), std::max(1, int(0.03 * proj.scale)), cv::LINE_AA);
    // Nostrils 1 and 2 are dotted only when they face the camera by more than 0.1.
    for (int n : {1, 2}) {
        if (!proj.facing(at(9, n), 0.1))
            continue;
        const cv::Point2f c = proj(at(9, n));
        cv::circle(s.image, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))),
                   std::max(1, int(std::lround(0.03 * proj.scale))), cv::Scalar(dark * 0.7), cv::FILLED, cv::LINE_AA);
    }
    const double lips = skin * rng.uniform(0.55, 0.8);
    fillPolygon(s.image, project({{8, 3}, {8, 5}, {8, 10}, {8, 1}, {8, 9}, {8, 6}, {8, 4}, {8, 8}, {8, 2}, {8, 7}}), lips);
    // The dark inner mouth is painted only when the mouth is clearly open, over the lip colour.
    if (mouthOpen > 0.02)
        fillPolygon(s.image, project({{2, 4}, {2, 6}, {2, 2}, {2, 7}, {2, 5}, {2, 9}, {2, 3}, {2, 8}}), dark * 0.3);

    // Light, blur and noise over the whole image.
    cv::Mat f;
    // Lighting is done in float so intermediate values may leave 0 to 255; the final convertTo
    // rounds and saturates back to 8 bits.
    s.image.convertTo(f, CV_32F);
    const double lx = rng.uniform(-1, 1), ly = rng.uniform(-1, 1), strength = rng.uniform(0.0, 0.5);
    const double contrast = rng.uniform(0.7, 1.2), offset = rng.uniform(-25, 25);
    for (int r = 0; r < f.rows; ++r) {
        auto* row = f.ptr<float>(r);
        for (int c = 0; c < f.cols; ++c) {
            // Gain changes linearly across the image from the face centre, in units of twice the
            // scale, and is clamped to 0.4 to 1.6 before contrast and offset.
            const double g = 1.0 + strength * (lx * (c - proj.cx) + ly * (r - proj.cy)) / (2.0 * proj.scale);
            row[c] = float(row[c] * std::clamp(g, 0.4, 1.6) * contrast + offset);
        }
    }
    const double blur = rng.uniform(0.3, 1.4);
    // A zero kernel size makes OpenCV derive the kernel from the sigma.
    cv::GaussianBlur(f, f, cv::Size(0, 0), blur);
    const double noise = rng.uniform(0.0, 8.0);
    for (int r = 0; r < f.rows; ++r) {
        auto* row = f.ptr<float>(r);
        for (int c = 0; c < f.cols; ++c)
            row[c] += float(noise * rng.normal());
    }
    f.convertTo(s.image, CV_8U);

    // Labels in continuous pixel coordinates: drawing puts a point's centre at
    // the integer coordinate, the labels at the pixel's middle.
    for (const Placed& p : placed) {
        const cv::Point2f q = proj(p.v);
        // Points count as visible when their normal faces the camera by more than −0.05, which
        // reaches just past the silhouette.
        s.points.push_back({p.group, p.index, q.x + 0.5f, q.y + 0.5f, proj.facing(p.v, -0.05)});
    }
    for (const Placed& e : ears) {
        const cv::Point2f q = proj(e.v);
        // Ears are marked visible on the near side, and both ears are marked visible when |yaw| is
        // below 30 degrees.
        s.points.push_back({e.group, e.index, q.x + 0.5f, q.y + 0.5f, earNear((e.index - 1) % 2) || std::abs(s.yaw) < 30});
    }
    s.irisRadius[0] = s.irisRadius[1] = float(0.065 * proj.scale);
    return s;
}

}  // namespace trainers
