// Result drawing.

#include "OrlithDrawing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "FDP.h"
#include "FaceData.h"

namespace OrlithSDK {

// Each table is a flat list of (group, index) pairs, and callers pass the pair count.
// contourPoints, for example, holds 34 ints and is drawn with count 17.
int OrlithDrawing::contourPoints[] = {13, 1,  13, 3,  13, 5,  13, 7,  13, 9,  13, 11, 13, 13, 13, 15, 13, 17,
                                      13, 16, 13, 14, 13, 12, 13, 10, 13, 8,  13, 6,  13, 4,  13, 2};
int OrlithDrawing::outerUpperLipPoints[] = {8, 4, 8, 6, 8, 9, 8, 1, 8, 10, 8, 5, 8, 3};
int OrlithDrawing::outerLowerLipPoints[] = {8, 4, 8, 8, 8, 2, 8, 7, 8, 3};
int OrlithDrawing::innerUpperLipPoints[] = {2, 5, 2, 7, 2, 2, 2, 6, 2, 4};
int OrlithDrawing::innerLowerLipPoints[] = {2, 5, 2, 9, 2, 3, 2, 8, 2, 4};
int OrlithDrawing::innerLipPoints[] = {2, 2, 2, 6, 2, 4, 2, 8, 2, 3, 2, 9, 2, 5, 2, 7};
int OrlithDrawing::outerLipPoints[] = {8, 1, 8, 10, 8, 5, 8, 3, 8, 7, 8, 2, 8, 8, 8, 4, 8, 6, 8, 9};
int OrlithDrawing::noseLinePoints[] = {9, 1, 9, 3, 9, 2};
int OrlithDrawing::noseLinePoints2[] = {9, 3, 14, 22, 14, 23, 14, 24, 14, 25};
int OrlithDrawing::nosePoints[] = {9, 1, 9, 2, 9, 3, 9, 15, 14, 22, 14, 23, 14, 24, 14, 25};
int OrlithDrawing::leftEarPoints[] = {10, 11, 10, 1, 10, 13, 10, 3, 10, 15, 10, 5, 10, 19};
int OrlithDrawing::rightEarPoints[] = {10, 12, 10, 2, 10, 14, 10, 4, 10, 16, 10, 6, 10, 20};
int OrlithDrawing::irisPoints1[] = {3, 5};
int OrlithDrawing::irisPoints[] = {3, 6};
int OrlithDrawing::outerUpperEyePointsR[] = {3, 12, 3, 14, 3, 8};
int OrlithDrawing::outerLowerEyePointsR[] = {3, 8, 3, 10, 3, 12};
int OrlithDrawing::innerUpperEyePointsR[] = {3, 12, 12, 10, 3, 2, 12, 6, 3, 8};
int OrlithDrawing::innerLowerEyePointsR[] = {3, 8, 12, 8, 3, 4, 12, 12, 3, 12};
int OrlithDrawing::outerUpperEyePointsL[] = {3, 11, 3, 13, 3, 7};
int OrlithDrawing::outerLowerEyePointsL[] = {3, 7, 3, 9, 3, 11};
int OrlithDrawing::innerUpperEyePointsL[] = {3, 11, 12, 9, 3, 1, 12, 5, 3, 7};
int OrlithDrawing::innerLowerEyePointsL[] = {3, 7, 12, 7, 3, 3, 12, 11, 3, 11};
int OrlithDrawing::eyesPoints[] = {3, 2, 3, 4, 3, 8, 3, 10, 3, 12, 3, 14, 12, 6, 12, 8, 12, 10, 12, 12};
int OrlithDrawing::eyesPoints2[] = {3, 1, 3, 3, 3, 7, 3, 9, 3, 11, 3, 13, 12, 5, 12, 7, 12, 9, 12, 11};
int OrlithDrawing::eyebrowLinesPointsR[] = {4, 6, 14, 4, 4, 4, 14, 2, 4, 2};
int OrlithDrawing::eyebrowLinesPointsL[] = {4, 1, 14, 1, 4, 3, 14, 3, 4, 5};
int OrlithDrawing::eyebrowPoints[] = {4, 1, 4, 2, 4, 3, 4, 4, 4, 5, 4, 6, 14, 1, 14, 2, 14, 3, 14, 4};

namespace {

// Scalars are in the frame's B, G, R order. On a three-channel frame the fourth value has no
// effect.
const cv::Scalar kCurveColour(222, 196, 176, 160);
const cv::Scalar kDotOuterColour(0, 0, 0, 255);
const cv::Scalar kDotInnerColour(255, 255, 0, 255);
const cv::Scalar kCircleColour(255, 255, 255, 255);
const int kFont = cv::FONT_HERSHEY_SIMPLEX;

// Pixel coordinates far outside any frame are pinned here before the int
// conversion; drawing clips them anyway.
constexpr double kCoordLimit = 1 << 26;

// Callers check finiteness first. The clamp keeps the cast inside int, so 1e12 becomes 67108864;
// the cast then truncates toward zero.
int truncCoord(double v) {
    return static_cast<int>(std::max(-kCoordLimit, std::min(kCoordLimit, v)));
}

// Same clamp, then rounds half away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundCoord(double v) {
    return static_cast<int>(std::round(std::max(-kCoordLimit, std::min(kCoordLimit, v))));
}

bool finite2(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// Pixel position of normalised point (x, y), y from the bottom edge.
cv::Point2f pixelOf(const cv::Mat& frame, const FeaturePoint& p) {
    // x scales by the width and y is flipped: (0.25, 0.75) in a 640 x 480 frame gives (160, 120).
    return cv::Point2f(p.pos[0] * static_cast<float>(frame.cols), (1.0f - p.pos[1]) * static_cast<float>(frame.rows));
}

bool toPoint(const cv::Point2f& p, cv::Point& out) {
    if (!finite2(p.x, p.y)) return false;
    out = cv::Point(truncCoord(p.x), truncCoord(p.y));
    return true;
}

// Defined, detected, with non-zero and finite coordinates.
bool usable(const FeaturePoint& p) {
    return p.defined && p.detected && p.pos[0] != 0.0f && p.pos[1] != 0.0f && std::isfinite(p.pos[0]) &&
           std::isfinite(p.pos[1]);
}

// Points of a table that exist in the feature-point scheme.
const FeaturePoint* tablePoint(const FDP* points, const int* table, int k) {
    const int g = table[2 * k];
    const int i = table[2 * k + 1];
    // Pairs outside the feature-point scheme give null, and every caller skips them.
    if (!FDP::FPIsValid(g, i)) return nullptr;
    return &points->getFP(g, i);
}

bool hasFrame(const cv::Mat& frame) { return !frame.empty() && frame.dims == 2; }

// Distance from c to the frame corner farthest from it, plus a pixel: a filled
// circle of this radius already covers the whole frame, and an outline of a
// larger radius misses it.
int coverRadius(const cv::Mat& frame, cv::Point c) {
    // Horizontal distance to the farther vertical edge: x = 100 in a 640-wide frame gives 540.
    const double dx = std::max(std::abs(static_cast<double>(c.x)), std::abs(static_cast<double>(c.x) - frame.cols));
    const double dy = std::max(std::abs(static_cast<double>(c.y)), std::abs(static_cast<double>(c.y) - frame.rows));
    // For c = (100, 100) in 640 x 480, dx is 540 and dy is 380. The square root of 436000 is about
    // 660.3, and adding 2 gives 662.
    return truncCoord(std::sqrt(dx * dx + dy * dy) + 2.0);
}

struct Vec3 {
    float x, y, z;
};

// Head rotation and the projection onto the frame shared by the axes and the gaze.
class Projector {
public:
    // Rotation matrix built from the sines and cosines of the three angles. angles[1] is shifted
    // by pi, so sy and cy are the negated sine and cosine of that angle.
    Projector(const cv::Mat& frame, const float* angles, float focus) : cols(frame.cols), rows(frame.rows), f(focus) {
        const float sx = std::sin(angles[0]);
        const float cx = std::cos(angles[0]);
        const float sz = std::sin(angles[2]);
        const float cz = std::cos(angles[2]);
        const double pi = 3.141592653589793;
        const float sy = static_cast<float>(std::sin(static_cast<double>(angles[1]) + pi));
        const float cy = static_cast<float>(std::cos(static_cast<double>(angles[1]) + pi));
        r[0][0] = cy * cz + sx * sy * sz;
        r[0][1] = -cy * sz + sx * sy * cz;
        r[0][2] = cx * sy;
        r[1][0] = cx * sz;
        r[1][1] = cx * cz;
        r[1][2] = -sx;
        r[2][0] = -sy * cz + sx * cy * sz;
        r[2][1] = sy * sz + sx * cy * cz;
        r[2][2] = cx * cy;
        // The longer side's ratio later divides the projected offset on that axis. A 640 x 480
        // frame gets kx = 4/3, and ky stays 1.
        if (cols > rows) kx = static_cast<float>(cols) / static_cast<float>(rows);
        if (cols < rows) ky = static_cast<float>(rows) / static_cast<float>(cols);
    }

    // Pixel of vertex v placed at origin o; false when it lies at or behind the
    // camera or does not project to a finite position.
    bool project(const Vec3& v, const Vec3& o, cv::Point& out) const {
        // Rotates v and then translates it by o; o itself is not rotated.
        const float qx = r[0][0] * v.x + r[0][1] * v.y + r[0][2] * v.z + o.x;
        const float qy = r[1][0] * v.x + r[1][1] * v.y + r[1][2] * v.z + o.y;
        const float qz = r[2][0] * v.x + r[2][1] * v.y + r[2][2] * v.z + o.z;
        // Written as a negated test so that a NaN depth is also rejected.
        if (!(qz > 0.0f)) return false;
        const float s = f / qz;
        // Perspective scale f / qz, with x mirrored by the -0.5 and y flipped so positive qy goes
        // up the frame. A point with s * qx = 0 lands on column cols / 2.
        const float px = (s * qx * -0.5f / kx + 0.5f) * static_cast<float>(cols);
        const float py = (1.0f - (s * qy * 0.5f / ky + 0.5f)) * static_cast<float>(rows);
        return toPoint(cv::Point2f(px, py), out);
    }

    void segment(cv::Mat& frame, const Vec3& a, const Vec3& b, const Vec3& o, const cv::Scalar& colour) const {
        cv::Point pa, pb;
        // Drawn only when both ends project. A segment with one end behind the camera is dropped
        // whole.
        if (project(a, o, pa) && project(b, o, pb)) cv::line(frame, pa, pb, colour, 2, cv::LINE_8, 0);
    }

private:
    int cols, rows;
    float f;
    float r[3][3];
    float kx = 1.0f, ky = 1.0f;
};

Vec3 pointOf(const FDP* points, int g, int i) {
    const float* p = points->getFP(g, i).pos;
    return {p[0], p[1], p[2]};
}

void putLabel(cv::Mat& frame, const std::string& text, cv::Point at, double scale, const cv::Scalar& colour,
              int thickness) {
    cv::putText(frame, text, at, kFont, scale, colour, thickness, cv::LINE_8, false);
}

}  // namespace

// Order matters for what ends on top. Curves come before dots, axes and gaze come after all 2D
// marks, and iris circles come last.
void OrlithDrawing::drawResults(cv::Mat frame, FaceData* data, bool noAxes) {
    if (!data || !hasFrame(frame)) return;
    FDP* p2 = data->points2D;

    // Nothing 2D before the record has been filled.
    if (p2) {
        drawSpline2D(frame, contourPoints, p2, 17);
        drawPoints2D(frame, contourPoints, p2, 17, false, data);

        drawSpline2D(frame, outerUpperLipPoints, p2, 7);
        drawSpline2D(frame, outerLowerLipPoints, p2, 5);
        drawSpline2D(frame, innerUpperLipPoints, p2, 5);
        drawSpline2D(frame, innerLowerLipPoints, p2, 5);

        drawPoints2D(frame, innerLipPoints, p2, 8, false, data);
        drawPoints2D(frame, outerLipPoints, p2, 10, false, data);

        drawSpline2D(frame, noseLinePoints, p2, 3);
        drawSpline2D(frame, noseLinePoints2, p2, 5);
        drawPoints2D(frame, nosePoints, p2, 8, false, data);

        drawSpline2D(frame, leftEarPoints, p2, 7);
        drawPoints2D(frame, leftEarPoints, p2, 7, false, data);
        drawSpline2D(frame, rightEarPoints, p2, 7);
        drawPoints2D(frame, rightEarPoints, p2, 7, false, data);

        // irisPoints1 goes with eyeClosure[0] and irisPoints with eyeClosure[1]. Each single dot
        // is drawn only when its value is above 0.5.
        if (data->eyeClosure[0] > 0.5f) drawPoints2D(frame, irisPoints1, p2, 1, false, data);
        if (data->eyeClosure[1] > 0.5f) drawPoints2D(frame, irisPoints, p2, 1, false, data);

        drawSpline2D(frame, outerUpperEyePointsR, p2, 3);
        drawSpline2D(frame, outerLowerEyePointsR, p2, 3);
        drawSpline2D(frame, innerUpperEyePointsR, p2, 5);
        drawSpline2D(frame, innerLowerEyePointsR, p2, 5);
        drawSpline2D(frame, outerUpperEyePointsL, p2, 3);
        drawSpline2D(frame, outerLowerEyePointsL, p2, 3);
        drawSpline2D(frame, innerUpperEyePointsL, p2, 5);
        drawSpline2D(frame, innerLowerEyePointsL, p2, 5);

        // The inner centres are hidden when the value is below 0.5: eyesPoints follows
        // eyeClosure[1] and eyesPoints2 follows eyeClosure[0].
        drawPoints2D(frame, eyesPoints, p2, 10, data->eyeClosure[1] < 0.5f, data);
        drawPoints2D(frame, eyesPoints2, p2, 10, data->eyeClosure[0] < 0.5f, data);

        drawSpline2D(frame, eyebrowLinesPointsR, p2, 5);
        drawSpline2D(frame, eyebrowLinesPointsL, p2, 5);
        drawPoints2D(frame, eyebrowPoints, p2, 10, false, data);
    }

    // Nothing 3D without a fitted face model.
    if (!noAxes && data->points3D) {
        drawFaceModelAxes(frame, data);
        drawGaze(frame, data, 255, 0, 0);
    }

    if (p2) {
        // The same pairs as irisPoints1 and irisPoints. irisRadius[e] belongs to pupils[e].
        const int pupils[2][2] = {{3, 5}, {3, 6}};
        for (int e = 0; e < 2; ++e) {
            const float radius = data->irisRadius[e];
            // Rejects zero, negative, NaN and infinite radii.
            if (!(radius > 0.0f) || !std::isfinite(radius)) continue;
            const float* pos = p2->getFP(pupils[e][0], pupils[e][1]).pos;
            const float x = pos[0] * static_cast<float>(frame.cols);
            const double y = (1.0 - static_cast<double>(pos[1])) * frame.rows;
            if (!finite2(x, y)) continue;
            // drawCircle then drops any radius larger than the cover radius.
            drawCircle(frame, cv::Point(roundCoord(x), roundCoord(y)), roundCoord(radius));
        }
    }
}

void OrlithDrawing::drawSpline2D(cv::Mat frame, int* table, FDP* points, int count) {
    // A curve needs at least two requested points here and, after filtering, three usable ones.
    if (count <= 1 || !table || !points || !hasFrame(frame)) return;
    std::vector<float> collected;
    for (int k = 0; k < count; ++k) {
        const FeaturePoint* p = tablePoint(points, table, k);
        if (!p || !usable(*p)) continue;
        collected.push_back(p->pos[0]);
        collected.push_back(p->pos[1]);
    }
    // With five requested points and only two usable, nothing is drawn.
    if (collected.size() / 2 <= 2) return;

    std::vector<float> curve;
    // Ten steps per span through the normalised points. The loop below reads the result as
    // interleaved x, y pairs.
    calcSpline(collected, 10, curve);
    const size_t m = curve.size() / 2;
    const float cols = static_cast<float>(frame.cols);
    const float rows = static_cast<float>(frame.rows);
    // Joins consecutive curve points. A pair with a non-finite end is skipped, which leaves a gap
    // rather than ending the curve.
    for (size_t i = 0; i + 1 < m; ++i) {
        cv::Point a, b;
        if (!toPoint(cv::Point2f(curve[2 * i] * cols, (1.0f - curve[2 * i + 1]) * rows), a) ||
            !toPoint(cv::Point2f(curve[2 * i + 2] * cols, (1.0f - curve[2 * i + 3]) * rows), b))
            continue;
        cv::line(frame, a, b, kCurveColour, 1, cv::LINE_8, 0);
    }
}

void OrlithDrawing::drawPoints2D(cv::Mat frame, int* table, FDP* points, int count, bool hideInner, FaceData* data) {
    if (count < 1 || !table || !points || !data || !hasFrame(frame)) return;
    // Dot radius is 2% of faceScale with a 2-pixel minimum. The inner radius is 60% of it,
    // rounded, and kept at least a pixel below. faceScale 200 gives r 4 and q 2; faceScale 0 gives
    // r 2 and q 1.
    float r = 0.02f * static_cast<float>(data->faceScale);
    if (r < 2.0f) r = 2.0f;
    float q = std::round(0.6f * r);
    if (q > r - 1.0f) q = r - 1.0f;
    const int outer = roundCoord(r);
    const int inner = roundCoord(q);
    for (int k = 0; k < count; ++k) {
        const FeaturePoint* p = tablePoint(points, table, k);
        cv::Point c;
        if (!p || !usable(*p) || !toPoint(pixelOf(frame, *p), c)) continue;
        const int cover = coverRadius(frame, c);
        // Both radii are capped at the cover radius, so a huge faceScale still draws a bounded
        // filled circle.
        cv::circle(frame, c, std::min(outer, cover), kDotOuterColour, -1, cv::LINE_8, 0);
        if (!hideInner) cv::circle(frame, c, std::min(inner, cover), kDotInnerColour, -1, cv::LINE_8, 0);
    }
}

void OrlithDrawing::drawCircle(cv::Mat frame, cv::Point centre, int radius) {
    // Drops negative radii and radii beyond the cover radius, because an outline of that size
    // would miss the frame entirely.
    if (radius < 0 || !hasFrame(frame) || radius > coverRadius(frame, centre)) return;
    cv::circle(frame, centre, radius, kCircleColour, 1, cv::LINE_8, 0);
}

void OrlithDrawing::drawFaceModelAxes(cv::Mat frame, FaceData* data) {
    if (!data || !data->points3D || !hasFrame(frame)) return;
    const Projector proj(frame, data->headRotation, data->cameraFocus);
    const Vec3 a = pointOf(data->points3D, 4, 1);
    const Vec3 b = pointOf(data->points3D, 4, 2);
    // The axes start midway between points (4, 1) and (4, 2) of the 3D model.
    const Vec3 o{(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.z + b.z) / 2.0f};
    const Vec3 zero{0.0f, 0.0f, 0.0f};
    // Each axis is 0.07 units long: red along x, blue along y and green along z.
    proj.segment(frame, zero, Vec3{0.07f, 0.0f, 0.0f}, o, cv::Scalar(0, 0, 255, 255));
    proj.segment(frame, zero, Vec3{0.0f, 0.07f, 0.0f}, o, cv::Scalar(255, 0, 0, 255));
    proj.segment(frame, zero, Vec3{0.0f, 0.0f, 0.07f}, o, cv::Scalar(0, 255, 0, 255));
}

void OrlithDrawing::drawGaze(cv::Mat frame, FaceData* data, int r, int g, int b) {
    if (!data || !data->points3D || !hasFrame(frame)) return;
    // cameraGaze serves as the rotation, so both rays point in the same direction.
    const Projector proj(frame, data->cameraGaze, data->cameraFocus);
    const FDP* p3 = data->points3D;
    Vec3 left{0.0f, 0.0f, 0.0f};
    Vec3 right{0.0f, 0.0f, 0.0f};
    // Without both pupil points, both rays start at the model origin.
    if (p3->FPIsDefined(3, 5) && p3->FPIsDefined(3, 6)) {
        left = pointOf(p3, 3, 5);
        right = pointOf(p3, 3, 6);
    }
    // Arguments arrive as r, g, b and are stored in B, G, R order; drawResults passes 255, 0, 0,
    // which gives red.
    const cv::Scalar colour(b, g, r, 0);
    const Vec3 zero{0.0f, 0.0f, 0.0f};
    // A 0.04-unit ray along the rotated z axis from each pupil.
    const Vec3 tip{0.0f, 0.0f, 0.04f};
    proj.segment(frame, zero, tip, left, colour);
    proj.segment(frame, zero, tip, right, colour);
}

void OrlithDrawing::drawLogo(cv::Mat frame, cv::Mat logo) {
    // The logo must already have the frame's type, since nothing is converted.
    if (!hasFrame(frame) || logo.empty() || logo.type() != frame.type()) return;
    const float ratio = static_cast<float>(logo.cols) / static_cast<float>(logo.rows);
    // Width is a quarter of the frame width (integer division) and height follows the logo's
    // aspect; the logo is pasted at the top right. Frame 640 x 480 with logo 200 x 100 gives w
    // 160, h 80 and x 480.
    const float w = static_cast<float>(frame.cols / 4);
    const float h = w / ratio;
    const int x = static_cast<int>(static_cast<float>(frame.cols) - w);
    // The pasted logo must fit the frame.
    if (!(h >= 1.0f) || h > static_cast<float>(frame.rows) || w < 1.0f) return;
    const int iw = static_cast<int>(w);
    const int ih = static_cast<int>(h);
    if (x < 0 || x + iw > frame.cols) return;
    cv::Mat resized;
    cv::resize(logo, resized, cv::Size(iw, ih), 0, 0, cv::INTER_LINEAR);
    // copyTo into the ROI writes into the pixels shared with the caller.
    resized.copyTo(frame(cv::Rect(x, 0, iw, ih)));
}

void OrlithDrawing::drawLines(cv::Mat frame, int* table, FDP* points, int count, int r, int g, int b) {
    if (count < 2 || !table || !points || !hasFrame(frame)) return;
    std::vector<cv::Point> pos;
    for (int k = 0; k < count; ++k) {
        const FeaturePoint* p = tablePoint(points, table, k);
        cv::Point c;
        // Unlike dots, only defined is required here, not detected. A zero coordinate still counts
        // as missing.
        if (!p || !p->defined || p->pos[0] == 0.0f || p->pos[1] == 0.0f || !toPoint(pixelOf(frame, *p), c)) continue;
        pos.push_back(c);
    }
    // Points pair up into separate segments (0-1, 2-3, and so on). A skipped point shifts the
    // pairing of all later ones, and an odd last point is unused.
    for (size_t k = 0; k + 1 < pos.size(); k += 2)
        cv::line(frame, pos[k], pos[k + 1], cv::Scalar(b, g, r, 0), 1, cv::LINE_8, 0);
}

void OrlithDrawing::drawGender(cv::Mat frame, const FaceData& data, int male, bool withText) {
    const FDP* p2 = data.points2D;
    // Point (12, 1) must be defined. The circle is centred midway between (9, 1) and (9, 2) when
    // both exist, otherwise on (12, 1).
    if (!p2 || !hasFrame(frame) || !p2->FPIsDefined(12, 1)) return;
    cv::Point2f centre;
    if (p2->FPIsDefined(9, 1) && p2->FPIsDefined(9, 2)) {
        const cv::Point2f a = pixelOf(frame, p2->getFP(9, 1));
        const cv::Point2f b = pixelOf(frame, p2->getFP(9, 2));
        centre = cv::Point2f((a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f);
    } else {
        centre = pixelOf(frame, p2->getFP(12, 1));
    }
    cv::Point c;
    // Radius is faceScale / 1.7, so faceScale 170 gives 100.
    const int radius = truncCoord(data.faceScale / 1.7);
    if (!toPoint(centre, c) || radius < 0 || radius > coverRadius(frame, c)) return;
    cv::circle(frame, c, radius, male ? cv::Scalar(255, 0, 0, 0) : cv::Scalar(255, 0, 255, 0), 2, cv::LINE_8, 0);
    if (!withText) return;
    const char* text = male ? "Male" : "Female";
    // The text is shifted left by a fixed 14 or 22 pixels, independent of the face size.
    const cv::Point at(truncCoord(centre.x - (male ? 14.0 : 22.0)), truncCoord(centre.y));
    // A thick black pass comes first and then a thin coloured pass over it, giving outlined text.
    putLabel(frame, text, at, 0.4, cv::Scalar(0, 0, 0, 0), 3);
    putLabel(frame, text, at, 0.4, male ? cv::Scalar(0, 128, 255, 0) : cv::Scalar(255, 0, 255, 0), 1);
}

void OrlithDrawing::drawAge(cv::Mat frame, const FaceData& data, int age) {
    const FDP* p2 = data.points2D;
    if (!p2 || !hasFrame(frame) || !p2->FPIsDefined(4, 2)) return;
    const cv::Point2f p = pixelOf(frame, p2->getFP(4, 2));
    const double s = data.faceScale;
    // Both offsets equal -s/1.7 + 0.588 s. With s 170 this is -100 + 99.96, so the label sits
    // almost on point (4, 2).
    const double x = p.x - s / 1.7 + 1.176 * s / 2.0;
    const double y = p.y - s / 1.7 + 1.176 * s / 2.0;
    if (!finite2(x, y)) return;
    putLabel(frame, std::to_string(age), cv::Point(truncCoord(x), truncCoord(y)), 0.6, cv::Scalar(0, 255, 0, 0), 1);
}

void OrlithDrawing::drawEmotions(cv::Mat frame, const FaceData& data, float* emotions) {
    if (!emotions || !hasFrame(frame)) return;
    // labels[0] is a header row. Rows 1 to 7 read emotions[0] to emotions[6], so emotions must
    // hold seven values.
    static const char* const labels[8] = {"Emotion", "Anger",   "Disgust",  "Fear",
                                          "Happiness", "Sadness", "Surprise", "Neutral"};
    const int x0 = 20;
    // Eight rows, 12 pixels apart, starting 100 pixels above the bottom edge.
    const int y0 = frame.rows - 100;
    const int pitch = 12;
    const int barX = 90;
    for (int k = 0; k < 8; ++k)
        putLabel(frame, labels[k], cv::Point(x0, y0 + pitch * k), 0.4, cv::Scalar(255, 0, 255, 0), 3);
    for (int k = 0; k < 8; ++k) {
        const float value = (k == 0) ? 1.0f : emotions[k - 1];
        // Bar length is value x 100 pixels, and a non-finite value gives a zero-length bar. The
        // header row always gets a full 100-pixel bar in white.
        const int w = std::isfinite(value) ? truncCoord(value * 100.0f) : 0;
        const cv::Scalar colour = (k == 0) ? cv::Scalar(255, 255, 255, 0) : cv::Scalar(0, 255, 0, 0);
        putLabel(frame, labels[k], cv::Point(x0, y0 + pitch * k), 0.4, colour, 1);
        const int y = y0 - 3 + pitch * k;
        // A 6-pixel black line under the 4-pixel coloured one outlines the bar.
        cv::line(frame, cv::Point(barX, y), cv::Point(barX + w, y), cv::Scalar(0, 0, 0, 0), 6, cv::LINE_8, 0);
        cv::line(frame, cv::Point(barX, y), cv::Point(barX + w, y), colour, 4, cv::LINE_8, 0);
    }
    const FDP* p2 = data.points2D;
    if (!p2 || !p2->FPIsDefined(12, 1)) return;
    const cv::Point2f p = pixelOf(frame, p2->getFP(12, 1));
    const double s = data.faceScale;
    // The square starts at p - s/1.7 and has side 1.176 s. With s 170 the corner is at p - 100 and
    // the side is about 200.
    const double X = p.x - s / 1.7;
    const double Y = p.y - s / 1.7;
    if (!finite2(X, Y)) return;
    cv::rectangle(frame, cv::Point(truncCoord(X), truncCoord(Y)),
                  cv::Point(truncCoord(X + 1.176 * s), truncCoord(Y + 1.176 * s)), cv::Scalar(0, 255, 0, 0), 1,
                  cv::LINE_8, 0);
}

void OrlithDrawing::drawMatchingIdentity(cv::Mat frame, const FaceData& data, const char* name) {
    const FDP* p2 = data.points2D;
    if (!p2 || !hasFrame(frame)) return;
    // Larger label text above faceScale 184.
    const double scale = data.faceScale > 184 ? 0.6 : 0.4;
    const float* pos = p2->getFP(12, 1).pos;
    const float cx = pos[0] * static_cast<float>(frame.cols);
    // Same flip as pixelOf, written as rows - y x rows.
    const float cy = static_cast<float>(frame.rows) - pos[1] * static_cast<float>(frame.rows);
    const double s = data.faceScale;
    if (!finite2(cx, cy)) return;
    const cv::Scalar green(0, 255, 0, 0);
    if (name) putLabel(frame, name, cv::Point(truncCoord(cx - 0.6 * s), truncCoord(cy + s - 5.0)), scale, green, 1);
    // The box is centred on (12, 1), 1.2 s wide and 2 s tall. The name's baseline sits 5 pixels
    // above its lower edge.
    cv::rectangle(frame, cv::Point(truncCoord(cx - 0.6 * s), truncCoord(cy + s)),
                  cv::Point(truncCoord(cx + 0.6 * s), truncCoord(cy - s)), green, 1, cv::LINE_8, 0);
}

void OrlithDrawing::multiplyMatrix(float* a, float* b, float* c, int n, int m, int p) {
    // Null pointers or negative sizes leave c untouched. c must not overlap a or b, because it is
    // written while they are still being read.
    if (!a || !b || !c || n < 0 || m < 0 || p < 0) return;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < p; ++j) {
            float sum = 0.0f;
            // Row-major layout: a(i, k) is at i m + k and b(k, j) is at k p + j. With n = m = p =
            // 2, c[1] = a[0] b[1] + a[1] b[3].
            for (int k = 0; k < m; ++k) sum += a[i * m + k] * b[k * p + j];
            c[i * p + j] = sum;
        }
    }
}

}  // namespace OrlithSDK
