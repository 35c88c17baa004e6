#pragma once
// Drawing of one face's tracking result onto a BGR video frame. Every
// function takes the frame as a header sharing the caller's pixels.

#include <vector>

#include <opencv2/core.hpp>

#include "Common.h"

namespace OrlithSDK {

class FDP;
class FaceData;

class OrlithDrawing {
public:
    // Curves, dots, head axes and gaze (unless noAxes), iris circles.
    static void drawResults(cv::Mat frame, FaceData* data, bool noAxes);
    // Smooth open curve through the usable points of table ((group, index) pairs).
    static void drawSpline2D(cv::Mat frame, int* table, FDP* points, int count);
    // Black dot with a cyan centre (only the black dot with hideInner) on each usable point.
    static void drawPoints2D(cv::Mat frame, int* table, FDP* points, int count, bool hideInner, FaceData* data);
    static void drawCircle(cv::Mat frame, cv::Point centre, int radius);
    static void drawFaceModelAxes(cv::Mat frame, FaceData* data);
    static void drawGaze(cv::Mat frame, FaceData* data, int r, int g, int b);

    // Spline arithmetic, shared with the tracking library.
    static void calcSpline(std::vector<float>& points, int steps, std::vector<float>& out) {
        Common::calcSpline(points, steps, out);
    }
    static void InitCentripetalCR(const Vec2D& p0, const Vec2D& p1, const Vec2D& p2, const Vec2D& p3, CubicPoly& px,
                                  CubicPoly& py) {
        Common::InitCentripetalCR(p0, p1, p2, p3, px, py);
    }
    static float VecDistSquared(const Vec2D& a, const Vec2D& b) { return Common::VecDistSquared(a, b); }
    static void InitNonuniformCatmullRom(float x0, float x1, float x2, float x3, float dt0, float dt1, float dt2,
                                         CubicPoly& p) {
        Common::InitNonuniformCatmullRom(x0, x1, x2, x3, dt0, dt1, dt2, p);
    }
    static void InitCubicPoly(float x0, float x1, float t0, float t1, CubicPoly& p) {
        Common::InitCubicPoly(x0, x1, t0, t1, p);
    }

    // Further overlays.
    static void drawLogo(cv::Mat frame, cv::Mat logo);
    static void drawLines(cv::Mat frame, int* table, FDP* points, int count, int r, int g, int b);
    static void drawGender(cv::Mat frame, const FaceData& data, int male, bool withText);
    static void drawAge(cv::Mat frame, const FaceData& data, int age);
    static void drawEmotions(cv::Mat frame, const FaceData& data, float* emotions);
    static void drawMatchingIdentity(cv::Mat frame, const FaceData& data, const char* name);
    // c = a b for row-major a (n x m), b (m x p), c (n x p).
    static void multiplyMatrix(float* a, float* b, float* c, int n, int m, int p);

    // Point tables: (group, index) pairs.
    static int contourPoints[];
    static int outerUpperLipPoints[];
    static int outerLowerLipPoints[];
    static int innerUpperLipPoints[];
    static int innerLowerLipPoints[];
    static int innerLipPoints[];
    static int outerLipPoints[];
    static int noseLinePoints[];
    static int noseLinePoints2[];
    static int nosePoints[];
    static int leftEarPoints[];
    static int rightEarPoints[];
    static int irisPoints1[];
    static int irisPoints[];
    static int outerUpperEyePointsR[];
    static int outerLowerEyePointsR[];
    static int innerUpperEyePointsR[];
    static int innerLowerEyePointsR[];
    static int outerUpperEyePointsL[];
    static int outerLowerEyePointsL[];
    static int innerUpperEyePointsL[];
    static int innerLowerEyePointsL[];
    static int eyesPoints[];
    static int eyesPoints2[];
    static int eyebrowLinesPointsR[];
    static int eyebrowLinesPointsL[];
    static int eyebrowPoints[];
};

}  // namespace OrlithSDK
