#pragma once
// Static image, point and debug helpers of the tracking library.

#include <string>
#include <vector>

#include <opencv2/core/core_c.h>

namespace ONN {
class INNModel;
class OrunaSelector;
}  // namespace ONN

namespace OrlithSDK {

class FDP;

struct Vec2D {
    float x;
    float y;
};

// c0 + c1 t + c2 t^2 + c3 t^3
struct CubicPoly {
    float c0;
    float c1;
    float c2;
    float c3;

    float eval(float t) const
    {
        float t2 = t * t;
        float t3 = t * t2;
        return ((c0 + c1 * t) + c2 * t2) + c3 * t3;
    }
};

class Common {
public:
    // Contrast-limited adaptive histogram equalisation of an 8-bit grey image
    // into dst. Both images have one channel and the same height and row
    // stride; the stride is taken as the width. tileRows and tileCols lie in
    // 1 to 32; other arguments leave dst unchanged.
    static void CLAHE(IplImage* dst, IplImage* src, int tileRows, int tileCols, unsigned char clipLimit);
    // Equalisation table of one tile (rows r0..r1, columns c0..c1 inclusive).
    static void RCLAHEM(unsigned char* table, unsigned char* data, int r0, int c0, int r1, int c1, int stride,
                        unsigned char clipLimit);

    // dir = path (cut to 1023 characters) up to and including its last slash
    // or backslash, or "" when it has none.
    static void setCfgDirPath(const char* path, std::string& dir);

    // y = 1 - y for every defined point.
    static void verticalFlip(FDP* points);

    // Centripetal Catmull-Rom spline through the points of xy (x0, y0, x1, ...)
    // with steps points inserted in every segment; out receives
    // n + steps * (n - 1) points and xy is left as it was.
    static void calcSpline(std::vector<float>& xy, int steps, std::vector<float>& out);
    static void InitCentripetalCR(const Vec2D& p0, const Vec2D& p1, const Vec2D& p2, const Vec2D& p3,
                                  CubicPoly& px, CubicPoly& py);
    static void InitNonuniformCatmullRom(float x0, float x1, float x2, float x3, float dt0, float dt1, float dt2,
                                         CubicPoly& p);
    static void InitCatmullRom(float x0, float x1, float x2, float x3, CubicPoly& p);
    static void InitCubicPoly(float a, float b, float ta, float tb, CubicPoly& p);
    static float VecDistSquared(const Vec2D& a, const Vec2D& b);

    // Reports a network whose frontend could not be created and ends the
    // process with status 1.
    [[noreturn]] static void displayErrorMessageAndExit(ONN::OrunaSelector* selector, const std::string& modelPath);
    // Whether model is loaded and its first output, the one a runner's Forward
    // hands back, holds at least values floats (other outputs are not read).
    static bool firstOutputHolds(ONN::INNModel* model, long long values);

    // Mean (under mask, per channel) subtracted from img under mask.
    static void SubtractAvg(IplImage* img, IplImage* mask);
    // SubtractAvg, then img scaled by 1 over its L2 norm.
    static void SubtractAvgNorm(IplImage* img, IplImage* mask);
    // Mean subtracted and img scaled by 1 over the first channel's standard
    // deviation, all under mask.
    static void SubtractAvgNormalizeStd(IplImage* img, IplImage* mask);

    // Bilinear samples of float images, neighbours clamped to the image. Outside
    // (x or y at or beyond the size, or at or below -1) the result is -1.
    // One channel: the value is returned. Three channels: the values go to
    // a, b and c and 1 is returned.
    static float Interpolate2d(const IplImage& img, float x, float y, float* a, float* b, float* c);
    static float Interpolate2dGRAY32(const IplImage& img, float x, float y);
    // The same for an 8-bit image, truncated; 255 outside.
    static unsigned char Interpolate2dGRAY8(const IplImage& img, float x, float y);

    // dst = (src - min) / (max - min) for a one-channel float image; with a
    // mask, min and max are taken under it and the pixels outside become 0.
    static void NormalizeImg32f(IplImage* src, IplImage* dst, IplImage* mask);
    // Grey float image from an 8-bit or float image of one or three (BGR)
    // channels, normalised to 0..1.
    static void ConvertImageTo32f1(const IplImage* src, IplImage* dst);
    // BGR to grey (into grey, or a temporary image when it is null), to float,
    // normalised.
    static void ConvertImageFrom8u3To32f1(const IplImage* src, IplImage* dst, IplImage* grey);
    // Each pixel's three channel values divided by their sum.
    static void ConvertImageToNormalizedBGR32f(const IplImage* src, IplImage* dst);
    // Min-max scaling of a float image to 0..255 under mask, truncated.
    static void ConvertImageFrom32fTo8u(const IplImage* src, IplImage* dst, IplImage* mask);
    // Fills the row ends of a float image outside mask; filled (8-bit) starts at
    // 255 and is 0 where something was filled.
    static void FillImageSides(const IplImage* src, IplImage* dst, const IplImage* mask, IplImage* filled,
                               bool unused);

    // Monotonic clock in milliseconds; -1 when the clock fails.
    static double getticks();
    static void RedirectIOToConsole() {}
    static void RedirectIOToFile(const char*) {}
    static bool isKeyPressed(int) { return false; }

    // Debug drawing on 8-bit one-channel images; pixels outside are skipped.
    static void drawCircle(IplImage* img, int x, int y, int radius, int value);
    static void drawLandmarkPoints(IplImage* img, float offsetX, float offsetY, float scale, float* xs, float* ys,
                                   int count, int radius, int value);
    // Replaces *img (released when set) with a black 400 x 400 image showing
    // the points.
    static void drawInitShape(IplImage** img, float* xs, float* ys, int count);
    static void drawFDP(IplImage* img, FDP* points, bool flipY, int radius, int value, int group);
    static void drawLine(IplImage* img, CvPoint a, CvPoint b, int value);
    static void drawRectangle(IplImage* img, CvRect* r, int value);

    static void printArray(std::string name, float* values, int count, bool withIndex);
};

}  // namespace OrlithSDK
