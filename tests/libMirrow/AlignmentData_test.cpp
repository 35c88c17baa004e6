/*
 * Unit tests for AlignmentData, the record that crops a face region out of a grey frame, resamples
 * it into a working image and keeps a stack of adjustments that can be reverted to map the face
 * box and feature points back to frame coordinates. doInitAdjustment starts a record from a frame,
 * a box and points; applyAdjustment pushes further rotations, crops and resizes; revertAdjustments
 * walks the stack back; clear resets the record for reuse. Each test compares results against
 * crops and resizes done directly with OpenCV on a synthetic frame.
 */
#include "AlignmentData.h"
#include "AlignmentUtils.h"
#include "FDP.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cmath>
#include <memory>

using namespace OrlithSDK;

namespace {

// Lets unique_ptr free legacy IplImage buffers through cvReleaseImage, so every test frame is
// released even when an ASSERT returns early.
struct ImageDeleter {
    void operator()(IplImage* p) const { cvReleaseImage(&p); }
};
using ImagePtr = std::unique_ptr<IplImage, ImageDeleter>;

// A frame whose pixel (x, y) holds (3x + 7y) mod 251.
ImagePtr frame(int w, int h)
{
    // Single-channel 8-bit, matching the grey working image; doInitAdjustment is expected to
    // reject three-channel input.
    ImagePtr img(cvCreateImage(cvSize(w, h), IPL_DEPTH_8U, 1));
    // cvarrToMat shares the IplImage data, so writes through m fill img itself.
    cv::Mat m = cv::cvarrToMat(img.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<uchar>(y, x) = static_cast<uchar>((3 * x + 7 * y) % 251);
    return img;
}

// Checks each field separately so a failure names the wrong coordinate.
void expectRect(const CvRect& r, int x, int y, int w, int h)
{
    EXPECT_EQ(r.x, x);
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
}

// Points given in source pixels, normalised to a W x H frame.
FDP pointsAt(int W, int H, std::initializer_list<std::pair<float, float>> pixels)
{
    // Points go into group 2 at indices 1, 2, ... in the order given; the third value 0.25 is
    // later checked to survive the adjustments unchanged.
    FDP fdp;
    int i = 1;
    for (auto [x, y] : pixels)
        fdp.setFPPos(2, i++, x / W, y / H, 0.25f);
    return fdp;
}

void expectPixel(const FDP& fdp, int index, const CvRect& region, float x, float y, double tolerance = 1e-3)
{
    // Feature points are stored normalised to whatever region the record currently describes, so
    // they are mapped back to pixels through that region's origin and size.
    const float* p = fdp.getFPPos(2, index);
    EXPECT_NEAR(region.x + p[0] * region.width, x, tolerance);
    EXPECT_NEAR(region.y + p[1] * region.height, y, tolerance);
}

// A header over the image's own pixels, not a copy; writes through it change the image.
cv::Mat view(IplImage* img) { return cv::cvarrToMat(img); }

}  // namespace

TEST(AlignmentData, NewRecord)
{
    // The working buffer side is faceSize times cropFactor, 100 x 2.5 = 250, and faceBox starts at
    // the sentinel (-1, -1, -1, -1).
    AlignmentData data(100, 2.5f);
    EXPECT_EQ(data.sourceImage, nullptr);
    ASSERT_NE(data.workImage, nullptr);
    EXPECT_EQ(data.workImage->width, 250);
    EXPECT_EQ(data.workImage->height, 250);
    EXPECT_EQ(data.workImage->nChannels, 1);
    expectRect(data.faceBox, -1, -1, -1, -1);
    EXPECT_TRUE(data.adjustments.empty());
    EXPECT_FALSE(data.featurePoints->FPIsDefined(2, 1));

    AlignmentData neural(96, 2.5f);
    // 96 x 2.5 = 240.
    EXPECT_EQ(neural.workImage->width, 240);
}

TEST(AlignmentData, CropAndResizeWorkedExamples)
{
    struct Case {
        const char* name;
        CvRect box;
        CvRect crop;  // the region kept, in frame pixels
        CvRect faceBox, roiBox;
        int workWidth, workHeight;
    };
    // faceSize 100, cropFactor 2.5, a 640 x 480 frame; the factor is 100 / 120.
    const Case cases[] = {
        {"inside the frame", cvRect(300, 200, 120, 120), cvRect(210, 110, 300, 300), cvRect(75, 75, 100, 100),
         cvRect(175, 92, 250, 250), 250, 250},
        // The crop (-130, 110, 300, 300) is clamped to the frame.
        {"over the left edge", cvRect(-40, 200, 120, 120), cvRect(0, 110, 170, 300), cvRect(-33, 75, 100, 100),
         cvRect(0, 92, 142, 250), 142, 250},
    };
    ImagePtr src = frame(640, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record per case so no adjustment carries over between cases.
        AlignmentData data(100, 2.5f);
        FDP points = pointsAt(640, 480, {{360, 260}, {330, 230}});
        CvRect box = c.box;
        // Inside the frame the box centre is (360, 260) and the crop side is 120 x 2.5 = 300,
        // giving crop (210, 110); scaling by 100 / 120 gives faceBox x (300 - 210) x 100 / 120 =
        // 75 and roiBox (175, 91.67 rounded to 92, 250, 250). Over the left edge the centre x is
        // 20, the crop x is -130, clamped to 0 with width 170, so the work width is 170 x 100 /
        // 120 = 141.67, rounded to 142.
        ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
        EXPECT_EQ(data.sourceImage, src.get());
        // The frame's ROI, if set during cropping, is expected to be cleared again.
        EXPECT_EQ(src->roi, nullptr);
        // One adjustment for the crop and one for the resize.
        ASSERT_EQ(data.adjustments.size(), 2u);
        expectRect(data.faceBox, c.faceBox.x, c.faceBox.y, c.faceBox.width, c.faceBox.height);
        expectRect(data.roiBox, c.roiBox.x, c.roiBox.y, c.roiBox.width, c.roiBox.height);
        EXPECT_EQ(data.workImage->width, c.workWidth);
        EXPECT_EQ(data.workImage->height, c.workHeight);
        // The points are normalised to the kept region (and unchanged by scaling).
        expectPixel(*data.featurePoints, 1, c.crop, 360, 260);
        expectPixel(*data.featurePoints, 2, c.crop, 330, 230);
        EXPECT_EQ(data.featurePoints->getFPPos(2, 1)[2], 0.25f);
        // The working image is the kept region, resampled.
        cv::Mat expected;
        cv::resize(view(src.get())(cv::Rect(c.crop.x, c.crop.y, c.crop.width, c.crop.height)), expected,
                   cv::Size(c.workWidth, c.workHeight), 0, 0, cv::INTER_LINEAR);
        // The infinity norm is the largest per-pixel difference, so 0 demands a bit-exact match
        // with OpenCV's own linear resize.
        EXPECT_EQ(cv::norm(view(data.workImage), expected, cv::NORM_INF), 0.0);

        // Reverting restores faceBox and the points to frame coordinates but leaves roiBox as it
        // was and keeps both adjustments on the stack.
        data.revertAdjustments();
        expectRect(data.faceBox, c.box.x, c.box.y, c.box.width, c.box.height);
        expectRect(data.roiBox, c.roiBox.x, c.roiBox.y, c.roiBox.width, c.roiBox.height);  // not reverted
        expectPixel(*data.featurePoints, 1, cvRect(0, 0, 640, 480), 360, 260);
        expectPixel(*data.featurePoints, 2, cvRect(0, 0, 640, 480), 330, 230);
        EXPECT_EQ(data.adjustments.size(), 2u);
    }
}

TEST(AlignmentData, LargeFacesAreResampledInTwoSteps)
{
    ImagePtr src = frame(2400, 2400);
    for (int side : {700, 900}) {
        SCOPED_TRACE(side);
        AlignmentData data(100, 2.5f);
        FDP points;
        CvRect box = cvRect(200, 150, side, side);
        ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
        // The same crop rule as above: a side of 2.5 x side centred on the box, which for side 700
        // starts at 200 + 350 - 875 = -325 and so needs clamping.
        const CvRect crop = cvRect(200 + side / 2 - side * 5 / 4, 150 + side / 2 - side * 5 / 4, side * 5 / 2, side * 5 / 2);
        CvRect kept = crop;
        // Clamps the crop to the frame the same way the record does, so region is the exact pixels
        // it resamples.
        AlignmentUtils::getAdjustedCrop(src.get(), nullptr, kept, false);
        const cv::Mat region = view(src.get())(cv::Rect(kept.x, kept.y, kept.width, kept.height));
        const cv::Size size(data.workImage->width, data.workImage->height);
        cv::Mat direct, twice, viaTwice;
        cv::resize(region, direct, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(region, twice, cv::Size(2 * size.width, 2 * size.height), 0, 0, cv::INTER_LINEAR);
        cv::resize(twice, viaTwice, size, 0, 0, cv::INTER_LINEAR);
        // Guards the test itself: if both paths gave equal pixels, the choice below would not be
        // observable.
        ASSERT_GT(cv::norm(direct, viaTwice, cv::NORM_INF), 0.0);
        // Faces at least eight times the target go through the double-size image.
        EXPECT_EQ(cv::norm(view(data.workImage), side >= 800 ? viaTwice : direct, cv::NORM_INF), 0.0);
    }
}

TEST(AlignmentData, WithoutResampleTheWorkImageIsNotWritten)
{
    ImagePtr src = frame(640, 480);
    AlignmentData data(100, 2.5f);
    // Fills the buffer through a shared header so any write by the record would show up.
    cv::Mat(view(data.workImage)).setTo(77);
    FDP points;
    CvRect box = cvRect(300, 200, 120, 120);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, false));
    // Passing false for the last argument skips resampling, so the sentinel value 77 must survive
    // everywhere.
    EXPECT_EQ(cv::norm(view(data.workImage), cv::Mat(250, 250, CV_8UC1, cv::Scalar(77)), cv::NORM_INF), 0.0);
}

TEST(AlignmentData, ClearKeepsWorkImageAndRegion)
{
    ImagePtr src = frame(640, 480);
    AlignmentData data(100, 2.5f);
    FDP points = pointsAt(640, 480, {{360, 260}});
    CvRect box = cvRect(300, 200, 120, 120);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
    IplImage* work = data.workImage;
    // clear resets the alignment state but keeps the allocated working buffer and the last roiBox.
    data.clear();
    EXPECT_EQ(data.sourceImage, nullptr);
    expectRect(data.faceBox, -1, -1, -1, -1);
    EXPECT_TRUE(data.adjustments.empty());
    EXPECT_FALSE(data.featurePoints->FPIsDefined(2, 1));
    EXPECT_EQ(data.workImage, work);
    expectRect(data.roiBox, 175, 92, 250, 250);
    // The record is reusable.
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
    // Same result as the first call: clear leaves nothing that changes a new alignment.
    expectRect(data.faceBox, 75, 75, 100, 100);
}

TEST(AlignmentData, RevertingTwiceMovesTwice)
{
    ImagePtr src = frame(640, 480);
    AlignmentData data(100, 2.5f);
    FDP points;
    CvRect box = cvRect(300, 200, 120, 120);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, false));
    // The first revert maps (75, 75, 100, 100) back to (300, 200, 120, 120).
    data.revertAdjustments();
    expectRect(data.faceBox, 300, 200, 120, 120);
    // The stack is not consumed by reverting, so a second call applies the same inverse steps
    // again to values already in frame coordinates.
    data.revertAdjustments();
    // (300, 200, 120, 120) scaled by 1.2, then moved by the crop's (210, 110).
    expectRect(data.faceBox, 570, 350, 144, 144);
}

TEST(AlignmentData, RotationRoundTrip)
{
    ImagePtr src = frame(640, 480);
    AlignmentData data(100, 2.5f);
    FDP points = pointsAt(640, 480, {{360, 260}, {400, 230}, {290, 300}});
    CvRect box = cvRect(300, 200, 120, 120);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
    const FDP inWork(*data.featurePoints);
    cv::Mat before = view(data.workImage).clone();

    // The face centre in working-image pixels, (125, 125) here.
    const CvPoint2D32f centre = cvPoint2D32f(data.faceBox.x + data.faceBox.width * 0.5f,
                                             data.faceBox.y + data.faceBox.height * 0.5f);
    const CvRect workRoi = cvGetImageROI(data.workImage);
    // The record is expected to own the rotation once it is applied; with these flags the working
    // image itself is turned.
    ASSERT_TRUE(data.applyAdjustment(new RotationAdjustment(centre, 25.0f, workRoi, true, false)));
    ASSERT_EQ(data.adjustments.size(), 3u);

    // Points and image turn together.
    FDP expectedPoints(inWork);
    // The expected points come from rotating the work-space copy made before the rotation with the
    // same helper, size 250 x 250 and 25 degrees.
    AlignmentUtils::rotateFDP(&expectedPoints, 250, 250, centre, 25.0f);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FLOAT_EQ(data.featurePoints->getFPPos(2, i)[0], expectedPoints.getFPPos(2, i)[0]);
        EXPECT_FLOAT_EQ(data.featurePoints->getFPPos(2, i)[1], expectedPoints.getFPPos(2, i)[1]);
    }
    ImagePtr rotated(cvCreateImage(cvSize(250, 250), IPL_DEPTH_8U, 1));
    before.copyTo(view(rotated.get()));
    AlignmentUtils::rotateImage(rotated.get(), centre, 25.0f);
    EXPECT_EQ(cv::norm(view(data.workImage), view(rotated.get()), cv::NORM_INF), 0.0);

    data.revertAdjustments();
    // Reverting three steps, rotation first, brings points and box back to their frame positions.
    expectRect(data.faceBox, 300, 200, 120, 120);
    expectPixel(*data.featurePoints, 1, cvRect(0, 0, 640, 480), 360, 260);
    expectPixel(*data.featurePoints, 2, cvRect(0, 0, 640, 480), 400, 230);
    expectPixel(*data.featurePoints, 3, cvRect(0, 0, 640, 480), 290, 300);
}

TEST(AlignmentData, StackOnTheWorkingImageRoundTrip)
{
    // Crop of the working image, a resize of it and a rotation read from the
    // source: apply in order, revert last first.
    ImagePtr src = frame(320, 240);
    AlignmentData data(100, 2.5f);
    FDP points = pointsAt(320, 240, {{150, 120}, {180, 100}});
    // The record is filled by hand instead of via doInitAdjustment, so the adjustments below build
    // the whole stack.
    data.sourceImage = src.get();
    *data.featurePoints = points;
    data.faceBox = cvRect(120, 90, 60, 60);
    data.roiBox = cvRect(0, 0, 320, 240);
    cv::Mat source = view(src.get());

    ASSERT_TRUE(data.applyAdjustment(new RotationAdjustment(cvPoint2D32f(160, 120), -15.0f, cvRect(0, 0, 320, 240),
                                                            false, true)));
    // With these flags the rotation reads the source into a separate working image but leaves its
    // pixels unturned.
    EXPECT_NE(data.workImage, src.get());
    EXPECT_EQ(cv::norm(view(data.workImage), source, cv::NORM_INF), 0.0);  // a copy, not turned

    ASSERT_TRUE(data.applyAdjustment(
        new CroppingAdjustment(cvRect(0, 0, 320, 240), cvRect(100, 60, 150, 120), true, false)));
    EXPECT_EQ(data.workImage->width, 150);
    EXPECT_EQ(data.workImage->height, 120);
    EXPECT_EQ(cv::norm(view(data.workImage), source(cv::Rect(100, 60, 150, 120)), cv::NORM_INF), 0.0);
    // Crop origin (100, 60) moves the face box from (120, 90) to (20, 30).
    expectRect(data.faceBox, 20, 30, 60, 60);

    ASSERT_TRUE(data.applyAdjustment(new ResizingAdjustment(2.0f, cv::INTER_NEAREST, true, false)));
    EXPECT_EQ(data.workImage->width, 300);
    EXPECT_EQ(data.workImage->height, 240);
    // Doubling gives the work image 300 x 240, faceBox (40, 60, 120, 120) and roiBox (200, 120,
    // 300, 240), which is the crop rectangle scaled by 2.
    expectRect(data.faceBox, 40, 60, 120, 120);
    expectRect(data.roiBox, 200, 120, 300, 240);

    // The three adjustments are undone last first: resize, then crop, then rotation.
    data.revertAdjustments();
    expectRect(data.faceBox, 120, 90, 60, 60);
    expectPixel(*data.featurePoints, 1, cvRect(0, 0, 320, 240), 150, 120);
    expectPixel(*data.featurePoints, 2, cvRect(0, 0, 320, 240), 180, 100);
}

TEST(AlignmentData, ResizeFromTheSource)
{
    ImagePtr src = frame(320, 240);
    AlignmentData data(100, 2.5f);
    data.sourceImage = src.get();
    data.faceBox = cvRect(10, 20, 30, 30);
    data.roiBox = cvRect(0, 0, 320, 240);
    // The last flag makes the resize read the source image: 320 x 240 halved is 160 x 120, and the
    // face box halves to (5, 10, 15, 15).
    ASSERT_TRUE(data.applyAdjustment(new ResizingAdjustment(0.5f, cv::INTER_AREA, true, true)));
    EXPECT_EQ(data.workImage->width, 160);
    EXPECT_EQ(data.workImage->height, 120);
    expectRect(data.faceBox, 5, 10, 15, 15);
    data.revertAdjustments();
    expectRect(data.faceBox, 10, 20, 30, 30);
}

TEST(AlignmentData, RefusesBoxesWithoutPixels)
{
    ImagePtr src = frame(640, 480);
    struct Case {
        const char* name;
        CvRect box;
    };
    const Case cases[] = {
        {"no width", cvRect(300, 200, 0, 120)},
        {"negative height", cvRect(300, 200, 120, -4)},
        {"far left of the frame", cvRect(-900, 200, 120, 120)},
        {"below the frame", cvRect(300, 800, 120, 120)},
        {"the crop ends at the frame's edge", cvRect(-210, 200, 120, 120)},  // crop x -300, width 300
        {"the crop starts at the lowest int", cvRect(INT_MIN + 1, 200, 1, 1)},  // crop x floor(INT_MIN + 0.5)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlignmentData data(100, 2.5f);
        // A previous alignment is forgotten.
        FDP points = pointsAt(640, 480, {{360, 260}});
        CvRect good = cvRect(300, 200, 120, 120);
        // A successful alignment first, so the failing call below must also wipe that earlier
        // state.
        ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &good, true));

        CvRect box = c.box;
        // The last two cases build crops that hold no frame pixels: one ends exactly at x = 0, the
        // other sits at the bottom of the int range.
        EXPECT_FALSE(data.doInitAdjustment(src.get(), &points, &box, true));
        EXPECT_EQ(data.sourceImage, nullptr);
        expectRect(data.faceBox, -1, -1, -1, -1);
        EXPECT_TRUE(data.adjustments.empty());
        EXPECT_FALSE(data.featurePoints->FPIsDefined(2, 1));
        EXPECT_EQ(src->roi, nullptr);
        // The caller's box is expected to be left untouched on failure.
        expectRect(box, c.box.x, c.box.y, c.box.width, c.box.height);
    }
    AlignmentData data(100, 2.5f);
    FDP points;
    CvRect box = cvRect(300, 200, 120, 120);
    // Null frame, points or box each make the call fail.
    EXPECT_FALSE(data.doInitAdjustment(nullptr, &points, &box, true));
    EXPECT_FALSE(data.doInitAdjustment(src.get(), nullptr, &box, true));
    EXPECT_FALSE(data.doInitAdjustment(src.get(), &points, nullptr, true));
    ImagePtr colour(cvCreateImage(cvSize(640, 480), IPL_DEPTH_8U, 3));
    // Only single-channel frames are accepted.
    EXPECT_FALSE(data.doInitAdjustment(colour.get(), &points, &box, true));
    AlignmentData nanCrop(100, std::nanf(""));
    // A NaN crop factor fails even with resampling off.
    EXPECT_FALSE(nanCrop.doInitAdjustment(src.get(), &points, &box, false));
}

TEST(AlignmentData, TallBoxGetsALargerWorkImage)
{
    ImagePtr src = frame(640, 480);
    AlignmentData data(100, 2.5f);
    FDP points;
    CvRect box = cvRect(300, 150, 60, 150);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
    // The region of 150 x 375, scaled by 100 / 60, becomes 250 x 625: more
    // than the 250 x 250 buffer holds, so it gets a buffer of its own.
    EXPECT_EQ(data.workImage->width, data.roiBox.width);
    EXPECT_EQ(data.workImage->height, data.roiBox.height);
    EXPECT_GT(data.workImage->height, 250);
}

TEST(AlignmentData, AdjustmentsThatCannotApplyAreDropped)
{
    ImagePtr src = frame(320, 240);
    AlignmentData data(100, 2.5f);
    FDP points = pointsAt(320, 240, {{150, 120}});
    CvRect box = cvRect(100, 80, 60, 60);
    ASSERT_TRUE(data.doInitAdjustment(src.get(), &points, &box, true));
    const CvRect face = data.faceBox, roi = data.roiBox;
    const float x = data.featurePoints->getFPPos(2, 1)[0];

    // Each entry should be refused: NaN or zero scale, unknown interpolation code 99, an oversized
    // result, an infinite angle, and crops outside the image or with zero width.
    Adjustment* bad[] = {
        new ResizingAdjustment(std::nanf(""), cv::INTER_LINEAR, true, false),
        new ResizingAdjustment(0.0f, cv::INTER_LINEAR, false, false),
        new ResizingAdjustment(2.0f, 99, true, false),
        // A working image too large to create.
        new ResizingAdjustment(200000.0f, cv::INTER_LINEAR, true, false),
        new RotationAdjustment(cvPoint2D32f(10, 10), INFINITY, cvRect(0, 0, 250, 250), true, false),
        new CroppingAdjustment(cvRect(0, 0, 250, 250), cvRect(400, 10, 50, 50), true, false),
        new CroppingAdjustment(cvRect(0, 0, 250, 250), cvRect(10, 10, 0, 50), false, false),
    };
    for (Adjustment* a : bad)
        EXPECT_FALSE(data.applyAdjustment(a));
    // A null adjustment is refused as well.
    EXPECT_FALSE(data.applyAdjustment(nullptr));
    // Refused adjustments leave the stack, face box, region and points exactly as before.
    EXPECT_EQ(data.adjustments.size(), 2u);
    expectRect(data.faceBox, face.x, face.y, face.width, face.height);
    expectRect(data.roiBox, roi.x, roi.y, roi.width, roi.height);
    EXPECT_EQ(data.featurePoints->getFPPos(2, 1)[0], x);

    data.clear();
    // After clear there is no source image, so an adjustment that reads from the source cannot
    // apply.
    EXPECT_FALSE(data.applyAdjustment(new RotationAdjustment(cvPoint2D32f(10, 10), 5.0f, roi, false, true)));
}
