/*
 * Tests the alignment helpers on hand-placed feature points and small synthetic images: face and
 * min-max bounding boxes, padded and clamped crops, the alignment angle, tracking quality, image
 * and point rotation, point and box conversions between regions, and the aligned face crop. Images
 * are 8-bit single-channel IplImages owned by a unique_ptr that calls cvReleaseImage. cv::Mat
 * views share their pixels, so results can be compared with cv::norm. Feature points are given
 * normalised to image width and height, and expected values are traced beside each case.
 */
#include "AlignmentUtils.h"
#include "FDP.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>

using namespace OrlithSDK;

namespace {

// Lets unique_ptr release IplImages through cvReleaseImage.
struct ImageDeleter {
    void operator()(IplImage* p) const { cvReleaseImage(&p); }
};
using ImagePtr = std::unique_ptr<IplImage, ImageDeleter>;

ImagePtr newImage(int w, int h)
{
    ImagePtr img(cvCreateImage(cvSize(w, h), IPL_DEPTH_8U, 1));
    // cvCreateImage leaves pixels undefined, so the image is cleared.
    cvSetZero(img.get());
    return img;
}

// cvarrToMat wraps the pixels without copying, so writes through the Mat change the IplImage and
// the reverse.
cv::Mat view(IplImage* img) { return cv::cvarrToMat(img); }

// An image whose pixel (x, y) holds (3x + 7y) mod 251, so every position is recognisable.
ImagePtr gradientImage(int w, int h)
{
    ImagePtr img = newImage(w, h);
    cv::Mat m = view(img.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<uchar>(y, x) = static_cast<uchar>((3 * x + 7 * y) % 251);
    return img;
}

// The seven points of the face box: eye corners, nose wings, mouth centre.
void setFacePoints(FDP& fdp, float noseY = 0.60f)
{
    fdp.setFPPos(3, 11, 0.40f, 0.40f, 0.0f);
    fdp.setFPPos(3, 7, 0.30f, 0.40f, 0.0f);
    fdp.setFPPos(3, 12, 0.60f, 0.40f, 0.0f);
    fdp.setFPPos(3, 8, 0.70f, 0.40f, 0.0f);
    fdp.setFPPos(9, 5, 0.45f, noseY, 0.0f);
    fdp.setFPPos(9, 4, 0.55f, noseY, 0.0f);
    fdp.setFPPos(8, 1, 0.50f, 0.70f, 0.0f);
}

void expectRect(const CvRect& r, int x, int y, int w, int h)
{
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
}

}  // namespace

// Each case checks the box, and also checks whether the flipped warning is printed.
TEST(AlignmentUtilsBoundingBox, WorkedExamples)
{
    struct Case {
        const char* name;
        float noseY;
        bool flip;
        float factor;
        CvRect expected;
        bool flippedMessage;
    };
    const Case cases[] = {
        // eyeA (35, 40), eyeB (65, 40), nose (50, 60); d = sqrt(15^2 + 30^2); side lrint(60.37) = 60.
        {"upright", 0.60f, false, 1.0f, cvRect(20, 26, 60, 60), false},
        // The same face given with y growing upward.
        {"flip", 0.60f, true, 1.0f, cvRect(20, 26, 60, 60), false},
        // side lrint(120.75) = 121; x = lrint(-10.5) and y = lrint(-4.5) round to even.
        {"factor 2", 0.60f, false, 2.0f, cvRect(-10, -4, 121, 121), false},
        // Nose above the eyes: reported, but a box is still given.
        {"nose above eyes", 0.30f, false, 1.0f, cvRect(20, 2, 60, 60), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FDP fdp;
        setFacePoints(fdp, c.noseY);
        if (c.flip) {
            // Mirrors every point vertically, y to 1 - y, matching the flip flag passed below.
            for (auto [g, i] : {std::pair{3, 11}, {3, 7}, {3, 12}, {3, 8}, {9, 5}, {9, 4}, {8, 1}})
                fdp.getFPPos(g, i)[1] = 1.0f - fdp.getFPPos(g, i)[1];
        }
        // Sentinel values, so any field the function failed to write would show.
        CvRect out = cvRect(-7, -7, -7, -7);
        // The warning goes to stdout, so it is captured and compared as text.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(AlignmentUtils::calculateBoundingBox(100, 100, &fdp, &out, c.flip, c.factor));
        const std::string printed = testing::internal::GetCapturedStdout();
        expectRect(out, c.expected.x, c.expected.y, c.expected.width, c.expected.height);
        EXPECT_EQ(printed, c.flippedMessage ? "Feature points are flipped\n" : "");
    }
}

TEST(AlignmentUtilsBoundingBox, MissingPointLeavesBoxAlone)
{
    // Each of the seven box points in turn is made undefined; the call must fail and leave the box
    // untouched.
    for (auto [g, i] : {std::pair{3, 11}, {3, 7}, {3, 12}, {3, 8}, {9, 5}, {9, 4}, {8, 1}}) {
        SCOPED_TRACE(FDP::getFPName(g, i));
        FDP fdp;
        setFacePoints(fdp);
        FeaturePoint undefined = fdp.getFP(g, i);
        undefined.defined = 0;
        fdp.setFP(g, i, undefined);
        CvRect out = cvRect(1, 2, 3, 4);
        EXPECT_FALSE(AlignmentUtils::calculateBoundingBox(100, 100, &fdp, &out, false, 1.0f));
        expectRect(out, 1, 2, 3, 4);
    }
}

TEST(AlignmentUtilsBoundingBox, MinMaxBoxAroundDetectedPoints)
{
    auto detect = [](FDP& fdp, int g, int i, float x, float y) {
        fdp.setFPPos(g, i, x, y, 0.0f);
        fdp.getFP(g, i).detected = 1;
    };
    {
        // Widths 100 and 200 average to 150; centred on (150, 150), this gives x = y = 150 - 75 =
        // 75.
        SCOPED_TRACE("extent 100..200 x 50..250: square of the mean side, centred");
        FDP fdp;
        detect(fdp, 2, 1, 100.0f / 400, 50.0f / 300);
        detect(fdp, 13, 3, 200.0f / 400, 250.0f / 300);
        detect(fdp, 8, 1, 150.0f / 400, 100.0f / 300);
        detect(fdp, 10, 1, 0.99f, 0.99f);    // ears do not count
        fdp.setFPPos(3, 1, 0.0f, 0.0f, 0.0f);  // defined but not detected
        CvRect out;
        ASSERT_TRUE(AlignmentUtils::calculateMinMaxBoundingBox(400, 300, &fdp, &out));
        expectRect(out, 75, 75, 150, 150);
    }
    {
        SCOPED_TRACE("points left of and above the image");
        FDP fdp;
        // In pixels these are (-50, -50) and (-10, -10); the box is not clipped to the image.
        detect(fdp, 2, 1, -0.5f, -0.5f);
        detect(fdp, 2, 2, -0.1f, -0.1f);
        CvRect out;
        ASSERT_TRUE(AlignmentUtils::calculateMinMaxBoundingBox(100, 100, &fdp, &out));
        expectRect(out, -50, -50, 40, 40);
    }
    {
        SCOPED_TRACE("nothing detected");
        FDP fdp;
        detect(fdp, 10, 2, 0.5f, 0.5f);
        fdp.setFPPos(3, 1, 0.2f, 0.2f, 0.0f);
        CvRect out = cvRect(1, 2, 3, 4);
        // Only an ear and an undetected point are set, so nothing counts, and the box stays as it
        // was.
        EXPECT_FALSE(AlignmentUtils::calculateMinMaxBoundingBox(100, 100, &fdp, &out));
        expectRect(out, 1, 2, 3, 4);
    }
}

TEST(AlignmentUtilsCrop, PaddedCropFillsOutsideByBorderRule)
{
    ImagePtr img = gradientImage(100, 100);
    cv::Mat src = view(img.get());
    // The region is ignored: the crop reads the whole image, as src shows, and the region is
    // cleared afterwards.
    cvSetImageROI(img.get(), cvRect(5, 5, 10, 10));
    for (int border : {0, 1}) {
        SCOPED_TRACE(border);
        CvRect rect = cvRect(-10, -10, 50, 50);
        IplImage* raw = nullptr;
        ASSERT_TRUE(AlignmentUtils::getPaddedCrop(img.get(), &raw, rect, border));
        ImagePtr out(raw);
        EXPECT_EQ(img->roi, nullptr);
        ASSERT_EQ(out->width, 50);
        ASSERT_EQ(out->height, 50);
        cv::Mat m = view(out.get());
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                ASSERT_EQ(m.at<uchar>(y + 10, x + 10), src.at<uchar>(y, x));
        // Left of the image, in row 30 of the crop (row 20 of the image).
        EXPECT_EQ(m.at<uchar>(30, 3), border == 0 ? 0 : src.at<uchar>(20, 0));
        EXPECT_EQ(m.at<uchar>(0, 0), border == 0 ? 0 : src.at<uchar>(0, 0));
    }
    {
        SCOPED_TRACE("inside: a plain copy");
        CvRect rect = cvRect(30, 20, 15, 25);
        IplImage* raw = nullptr;
        ASSERT_TRUE(AlignmentUtils::getPaddedCrop(img.get(), &raw, rect, 0));
        ImagePtr out(raw);
        // A rect fully inside the image is copied pixel for pixel.
        EXPECT_EQ(cv::norm(view(out.get()), src(cv::Rect(30, 20, 15, 25)), cv::NORM_INF), 0.0);
    }
}

TEST(AlignmentUtilsCrop, PaddedCropRefusesDegenerateRects)
{
    ImagePtr img = gradientImage(100, 100);
    // Zero or negative sizes, rects that touch the image only at an edge or lie beyond it, and one
    // too large to allocate.
    const CvRect rects[] = {cvRect(10, 10, 0, 20), cvRect(10, 10, 20, -1), cvRect(100, 0, 20, 20),
                            cvRect(-20, 0, 20, 20), cvRect(0, 100, 5, 5), cvRect(0, -5, 5, 5),
                            // Overlaps the image but is too large for one image.
                            cvRect(-10, -10, 100000, 100000)};
    for (CvRect rect : rects) {
        SCOPED_TRACE(testing::Message() << rect.x << "," << rect.y << "," << rect.width << "," << rect.height);
        // A non-null sentinel, so the test proves out is reset to null on refusal.
        IplImage* out = reinterpret_cast<IplImage*>(0x1);
        EXPECT_FALSE(AlignmentUtils::getPaddedCrop(img.get(), &out, rect, 1));
        EXPECT_EQ(out, nullptr);
    }
}

TEST(AlignmentUtilsCrop, AdjustedCropClampsToTheImage)
{
    ImagePtr img = gradientImage(100, 60);
    cv::Mat src = view(img.get());
    {
        CvRect rect = cvRect(-10, 20, 50, 50);
        IplImage* raw = nullptr;
        const CvPoint stuck = AlignmentUtils::getAdjustedCrop(img.get(), &raw, rect, true);
        ImagePtr out(raw);
        // In a 100 × 60 image, x -10 becomes 0 and width 50 - 10 = 40; y 20 + 50 = 70 runs past
        // row 60, so the height becomes 40.
        expectRect(rect, 0, 20, 40, 40);
        // The returned point is how far the left and top edges were moved inward: 10 and 0.
        EXPECT_EQ(stuck.x, 10);
        EXPECT_EQ(stuck.y, 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(cv::norm(view(out.get()), src(cv::Rect(0, 20, 40, 40)), cv::NORM_INF), 0.0);
    }
    {
        SCOPED_TRACE("inside: unchanged, nothing copied without copy");
        CvRect rect = cvRect(10, 5, 20, 20);
        IplImage* out = nullptr;
        const CvPoint stuck = AlignmentUtils::getAdjustedCrop(img.get(), &out, rect, false);
        expectRect(rect, 10, 5, 20, 20);
        EXPECT_EQ(stuck.x, 0);
        EXPECT_EQ(stuck.y, 0);
        EXPECT_EQ(out, nullptr);
    }
    {
        SCOPED_TRACE("no overlap: empty region, no image");
        CvRect rect = cvRect(-80, -70, 50, 50);
        IplImage* out = reinterpret_cast<IplImage*>(0x1);
        const CvPoint stuck = AlignmentUtils::getAdjustedCrop(img.get(), &out, rect, true);
        // With no overlap, the offsets are the full distances 80 and 70, the width is non-positive
        // and no image is made.
        EXPECT_EQ(stuck.x, 80);
        EXPECT_EQ(stuck.y, 70);
        EXPECT_LE(rect.width, 0);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(AlignmentUtilsPoints, AlignmentAngle)
{
    struct Case {
        float lowerX, lowerY;
        float expected;
    };
    // Brows' midpoint at (50, 40) pixels of a 100 x 100 image.
    const Case cases[] = {{50, 70, 0.0f}, {80, 40, -90.0f}, {20, 40, 90.0f}, {80, 70, -45.0f}, {20, 70, 45.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lowerX << "," << c.lowerY);
        FDP fdp;
        fdp.setFPPos(4, 1, 0.45f, 0.40f, 0.0f);
        fdp.setFPPos(4, 2, 0.55f, 0.40f, 0.0f);
        fdp.setFPPos(9, 5, (c.lowerX - 5) / 100, c.lowerY / 100, 0.0f);
        fdp.setFPPos(9, 4, (c.lowerX + 5) / 100, c.lowerY / 100, 0.0f);
        EXPECT_NEAR(AlignmentUtils::calculateAlignmentAngle(&fdp, 100, 100), c.expected, 1e-3);
    }
}

TEST(AlignmentUtilsPoints, TrackingQualityOfOwnConfidences)
{
    FDP fdp;
    // No points at all give NaN rather than 0.
    EXPECT_TRUE(std::isnan(AlignmentUtils::calculateTrackingQualitySimple(&fdp)));
    fdp.setFPPos(2, 1, 0.1f, 0.1f, 0.0f);
    fdp.setFPPos(2, 2, 0.1f, 0.1f, 0.0f);
    EXPECT_TRUE(std::isnan(AlignmentUtils::calculateTrackingQualitySimple(&fdp)));  // all -1
    fdp.setFPQuality(2, 1, 0.5f);
    fdp.setFPQuality(2, 2, 1.0f);
    fdp.setFPPos(3, 1, 0.1f, 0.1f, 0.0f);  // quality -1: not counted
    fdp.setFPQuality(4, 1, 0.0f);           // undefined: not counted
    // Only defined points with a quality other than -1 count: (0.5 + 1.0) / 2 = 0.75.
    EXPECT_FLOAT_EQ(AlignmentUtils::calculateTrackingQualitySimple(&fdp), 0.75f);
}

TEST(AlignmentUtilsPoints, RotatedDotLandsOnRotatedPoint)
{
    const int W = 160, H = 120;
    const CvPoint2D32f centre = cvPoint2D32f(70.0f, 55.5f);
    for (float angle : {30.0f, -30.0f}) {
        SCOPED_TRACE(angle);
        ImagePtr img = newImage(W, H);
        cv::Mat m = view(img.get());
        const int dotX = 110, dotY = 40;
        cv::rectangle(m, cv::Rect(dotX - 2, dotY - 2, 5, 5), cv::Scalar(255), cv::FILLED);
        ASSERT_TRUE(AlignmentUtils::rotateImage(img.get(), centre, angle));
        // The dot's centroid after rotation, from image moments, is the reference for the rotated
        // point.
        const cv::Moments mo = cv::moments(m);
        ASSERT_GT(mo.m00, 0.0);

        FDP fdp;
        fdp.setFPPos(2, 1, static_cast<float>(dotX) / W, static_cast<float>(dotY) / H, 0.7f);
        ASSERT_TRUE(AlignmentUtils::rotateFDP(&fdp, W, H, centre, angle));
        const float* p = fdp.getFPPos(2, 1);
        // 0.3 pixels allows for resampling at the dot's edges.
        EXPECT_NEAR(p[0] * W, mo.m10 / mo.m00, 0.3);
        EXPECT_NEAR(p[1] * H, mo.m01 / mo.m00, 0.3);
        EXPECT_EQ(p[2], 0.7f);
        // Positive angles turn counter-clockwise on screen: the dot, right of and
        // above the centre, moves up for +30 and down for -30.
        EXPECT_EQ(p[1] * H < dotY, angle > 0);
    }
}

TEST(AlignmentUtilsPoints, RegionSwitchesAndTheirInverses)
{
    const CvRect image = cvRect(0, 0, 640, 480);
    const CvRect a = cvRect(100, 50, 200, 100);
    const CvRect b = cvRect(150, 80, 50, 40);
    FDP fdp;
    fdp.setFPPos(3, 5, 0.5f, 0.25f, 3.0f);
    fdp.setFPPos(13, 1, 0.1f, 0.9f, -1.0f);
    FeaturePoint undefined;
    undefined.pos[0] = 0.3f;
    undefined.pos[1] = 0.3f;
    // An undefined point with a position, to show that conversions skip it.
    fdp.setFP(4, 1, undefined);
    const FDP original(fdp);

    // 3.5 lies at (200, 75) in a's frame: in b's (1, -0.125).
    ASSERT_TRUE(AlignmentUtils::switchFDPROI(&fdp, a, b));
    EXPECT_FLOAT_EQ(fdp.getFPPos(3, 5)[0], 1.0f);
    EXPECT_FLOAT_EQ(fdp.getFPPos(3, 5)[1], -0.125f);
    EXPECT_EQ(fdp.getFPPos(3, 5)[2], 3.0f);
    EXPECT_EQ(fdp.getFPPos(4, 1)[0], 0.3f);  // undefined points stay
    // Switching back restores a's frame before the next conversion pair.
    ASSERT_TRUE(AlignmentUtils::switchFDPROI(&fdp, b, a));

    // Image-normalised (320, 120) px relative to box b: (3.4, 1).
    ASSERT_TRUE(AlignmentUtils::normalizeFDPToBB(&fdp, image, b));
    EXPECT_FLOAT_EQ(fdp.getFPPos(3, 5)[0], (0.5f * 640 - 150) / 50);
    EXPECT_FLOAT_EQ(fdp.getFPPos(3, 5)[1], (0.25f * 480 - 80) / 40);
    ASSERT_TRUE(AlignmentUtils::denormalizeFDPFromBB(&fdp, image, b));

    // cropFDP without the flag maps into box b, as 13.1 shows: (0.1 × 640 - 150) / 50; with it,
    // the point maps back.
    ASSERT_TRUE(AlignmentUtils::cropFDP(&fdp, 640, 480, b, false));
    EXPECT_FLOAT_EQ(fdp.getFPPos(13, 1)[0], (0.1f * 640 - 150) / 50);
    ASSERT_TRUE(AlignmentUtils::cropFDP(&fdp, 640, 480, b, true));

    for (auto [g, i] : {std::pair{3, 5}, {13, 1}}) {
        EXPECT_NEAR(fdp.getFPPos(g, i)[0], original.getFPPos(g, i)[0], 1e-6);
        EXPECT_NEAR(fdp.getFPPos(g, i)[1], original.getFPPos(g, i)[1], 1e-6);
    }

    // An empty target region is refused and nothing moves.
    EXPECT_FALSE(AlignmentUtils::switchFDPROI(&fdp, a, cvRect(0, 0, 0, 10)));
    EXPECT_FALSE(AlignmentUtils::normalizeFDPToBB(&fdp, image, cvRect(0, 0, 10, 0)));
    EXPECT_FALSE(AlignmentUtils::cropFDP(&fdp, 640, 480, cvRect(0, 0, -5, 10), false));
    EXPECT_NEAR(fdp.getFPPos(3, 5)[0], 0.5f, 1e-6);
    EXPECT_FALSE(AlignmentUtils::switchFDPROI(nullptr, a, b));
}

TEST(AlignmentUtilsBoxes, ScalingAndMoving)
{
    struct Case {
        const char* name;
        CvRect box;
        float f;
        bool rescale;  // about the centre with floor, else about the origin with lrint
        CvRect expected;
    };
    const Case cases[] = {
        {"rescale 101 by 2.5", cvRect(100, 100, 101, 101), 2.5f, true, cvRect(24, 24, 252, 252)},
        {"crop of a 120 box", cvRect(300, 200, 120, 120), 2.5f, true, cvRect(210, 110, 300, 300)},
        {"resize to face size", cvRect(90, 90, 120, 120), 100.0f / 120.0f, false, cvRect(75, 75, 100, 100)},
        {"resize ties to even", cvRect(5, 3, 10, 7), 0.5f, false, cvRect(2, 2, 5, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CvRect box = c.box;
        ASSERT_TRUE(c.rescale ? AlignmentUtils::rescaleBB(box, c.f, AlignmentUtils::floorToInt)
                              : AlignmentUtils::resizeBB(box, c.f));
        expectRect(box, c.expected.x, c.expected.y, c.expected.width, c.expected.height);
    }

    // NaN, infinity and a factor whose result overflows int are refused, and the box is left
    // untouched.
    for (float f : {std::nanf(""), INFINITY, 1e30f}) {
        SCOPED_TRACE(f);
        CvRect box = cvRect(1, 2, 3, 4);
        EXPECT_FALSE(AlignmentUtils::resizeBB(box, f));
        EXPECT_FALSE(AlignmentUtils::rescaleBB(box, f, AlignmentUtils::roundToInt));
        expectRect(box, 1, 2, 3, 4);
    }

    CvRect box = cvRect(10, 20, 30, 40);
    // Moved from a region at (5, 6) to one at (50, 60): x = 10 + 5 - 50 = -35, y = 20 + 6 - 60 =
    // -34; the size is kept.
    AlignmentUtils::switchBBROI(box, cvRect(5, 6, 1, 1), cvRect(50, 60, 1, 1));
    expectRect(box, -35, -34, 30, 40);
}

TEST(AlignmentUtilsCrop, AlignedFaceCrop)
{
    ImagePtr img = gradientImage(200, 200);
    FDP fdp;
    setFacePoints(fdp);
    fdp.setFPPos(4, 1, 0.35f, 0.30f, 0.0f);
    fdp.setFPPos(4, 2, 0.65f, 0.30f, 0.0f);
    CvRect box;
    // The upright face box, used to check the crops' size and pixels.
    ASSERT_TRUE(AlignmentUtils::calculateBoundingBox(200, 200, &fdp, &box, false, 1.0f));

    {
        SCOPED_TRACE("upright, fast: the padded crop of the face box");
        ImagePtr crop(AlignmentUtils::getAlignedFaceCrop(img.get(), &fdp, true, 1.0f));
        ASSERT_NE(crop, nullptr);
        EXPECT_EQ(crop->width, box.width);
        EXPECT_EQ(cv::norm(view(crop.get()), view(img.get())(cv::Rect(box.x, box.y, box.width, box.height)),
                           cv::NORM_INF),
                  0.0);
    }
    {
        SCOPED_TRACE("tilted by 20 degrees: turned upright, the box keeps its size");
        FDP tilted(fdp);
        AlignmentUtils::rotateFDP(&tilted, 200, 200, cvPoint2D32f(100, 100), 20.0f);
        // Turning by the measured angle undoes the tilt.
        EXPECT_NEAR(AlignmentUtils::calculateAlignmentAngle(&tilted, 200, 200), -20.0f, 0.01f);
        for (bool fast : {false, true}) {
            ImagePtr crop(AlignmentUtils::getAlignedFaceCrop(img.get(), &tilted, fast, 1.0f));
            ASSERT_NE(crop, nullptr);
            // Resampling after the turn may shift the side by up to 2 pixels, but the crop stays
            // square.
            EXPECT_NEAR(crop->width, box.width, 2);
            EXPECT_EQ(crop->width, crop->height);
        }
    }
    {
        SCOPED_TRACE("a needed point missing");
        FDP missing;
        missing.setFPPos(4, 1, 0.35f, 0.30f, 0.0f);
        // With only one brow point set, both the fast and the slow path return null.
        EXPECT_EQ(AlignmentUtils::getAlignedFaceCrop(img.get(), &missing, true, 1.0f), nullptr);
        EXPECT_EQ(AlignmentUtils::getAlignedFaceCrop(img.get(), &missing, false, 1.0f), nullptr);
    }
}
