/*
 * Checks the eye measures on synthetic feature points. The closure estimate per eye is the lid gap
 * over the pupil distance. It falls back to the open value 1.08 when a point is missing or not a
 * number, when the pupils coincide, or when the head is turned a quarter turn away on that eye's
 * side. processEyesClosure takes the frame size from the image's region of interest, eyeIsOpen
 * thresholds an estimate, and GetPupilCoords maps the pupils onto a centred plane scaled by the
 * frame's shorter side.
 */
#include "EyeMeasures.h"

#include "FDP.h"
#include "MathUtils.h"

#include <opencv2/core/core_c.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace OrlithSDK;

namespace {

const float kOpen = 1.08f;
const float PI = MathUtils::PI;

// Eyes of a frontal face in normalised coordinates, y from the top edge:
// pupils 100 px apart on a 400 x 200 frame, lids 3.1/3.3 (eye 0) 8 px apart
// and 3.2/3.4 (eye 1) 12 px apart.
FDP eyes()
{
    // Worked: eye 0's lids are 0.04 × 200 = 8 px apart and the pupils 0.25 × 400 = 100 px, giving
    // 0.08; eye 1 gives 12 / 100 = 0.12.
    FDP p;
    p.setFPPos(3, 5, 0.375f, 0.5f, 0.0f);
    p.setFPPos(3, 6, 0.625f, 0.5f, 0.0f);
    p.setFPPos(3, 1, 0.375f, 0.48f, 0.0f);
    p.setFPPos(3, 3, 0.375f, 0.52f, 0.0f);
    p.setFPPos(3, 2, 0.625f, 0.47f, 0.0f);
    p.setFPPos(3, 4, 0.625f, 0.53f, 0.0f);
    return p;
}

struct Head {
    float rotation[3];
    float translation[3];
};

// Rotation (0, pi, 0) is the unturned head; the turn is rotation[1] minus pi.
const Head kFrontal{{0.0f, PI, 0.0f}, {0.0f, 0.0f, 0.5f}};

}  // namespace

TEST(EyeMeasures, ClosureEstimates)
{
    static const float nan = std::numeric_limits<float>::quiet_NaN();
    // A turn of exactly half pi opens the eye on that side; 0.49 pi does not. The off-centre cases
    // fit the head's direction being taken off the turn: at (0.5, 0, 0.5) it is pi/4, so 1.3 pi
    // leaves 0.05 pi and both eyes are measured, while 1.8 pi leaves 0.55 pi and eye 0 reads open.
    const struct Case {
        const char* name;
        void (*edit)(FDP&);
        Head head;
        // A bad lid 3.1 affects only eye 0. A missing, not-a-number or coincident pupil spoils the
        // distance both estimates share, so both read open and stay finite.
        float eye0, eye1;
    } cases[] = {
        {"both measured", [](FDP&) {}, kFrontal, 0.08f, 0.12f},
        {"lid 3.1 undefined", [](FDP& p) { p.getFP(3, 1).defined = 0; }, kFrontal, kOpen, kOpen},
        {"lid 3.4 undefined", [](FDP& p) { p.getFP(3, 4).defined = 0; }, kFrontal, kOpen, kOpen},
        {"pupil 3.6 undefined", [](FDP& p) { p.getFP(3, 6).defined = 0; }, kFrontal, kOpen, kOpen},
        {"coincident pupils", [](FDP& p) { p.setFPPos(3, 6, 0.375f, 0.5f, 0.0f); }, kFrontal, kOpen, kOpen},
        {"pupil not a number", [](FDP& p) { p.setFPPos(3, 5, nan, 0.5f, 0.0f); }, kFrontal, kOpen, kOpen},
        {"lid not a number", [](FDP& p) { p.setFPPos(3, 1, nan, 0.5f, 0.0f); }, kFrontal, kOpen, 0.12f},
        // A quarter turn or more away on an eye's side leaves it open.
        {"turned to 1.5 pi", [](FDP&) {}, {{0.0f, PI + PI * 0.5f, 0.0f}, {0.0f, 0.0f, 0.5f}}, kOpen, 0.12f},
        {"turned just below 1.5 pi", [](FDP&) {}, {{0.0f, 1.49f * PI, 0.0f}, {0.0f, 0.0f, 0.5f}}, 0.08f, 0.12f},
        {"turned to 0.5 pi", [](FDP&) {}, {{0.0f, PI - PI * 0.5f, 0.0f}, {0.0f, 0.0f, 0.5f}}, 0.08f, kOpen},
        // The head's direction from the camera counts: atan2(1, 1) = pi / 4.
        {"off-centre head", [](FDP&) {}, {{0.0f, 1.3f * PI, 0.0f}, {0.5f, 0.0f, 0.5f}}, 0.08f, 0.12f},
        {"off-centre head turned", [](FDP&) {}, {{0.0f, 1.8f * PI, 0.0f}, {0.5f, 0.0f, 0.5f}}, kOpen, 0.12f},
    };
    for (const Case& c : cases) {
        FDP p = eyes();
        c.edit(p);
        // Preset to -5 so that an output left unwritten fails the checks.
        float out[2] = {-5.0f, -5.0f};
        eyeClosureEstimates(&p, 400, 200, c.head.translation, c.head.rotation, out);
        EXPECT_NEAR(out[0], c.eye0, 1e-4f) << c.name;
        EXPECT_NEAR(out[1], c.eye1, 1e-4f) << c.name;
        EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << c.name;
    }
}

TEST(EyeMeasures, ClosureUsesTheRegionOfInterest)
{
    FDP p = eyes();
    float out[2];
    // The whole image: the same proportions as the 400 x 200 frame.
    IplImage* image = cvCreateImage(cvSize(800, 400), IPL_DEPTH_8U, 1);
    processEyesClosure(image, &p, const_cast<float*>(kFrontal.translation), const_cast<float*>(kFrontal.rotation),
                       out);
    EXPECT_NEAR(out[0], 0.08f, 1e-4f);
    EXPECT_NEAR(out[1], 0.12f, 1e-4f);

    // A square region: pupils 100 px apart, lids 8 and 12 px apart.
    cvSetImageROI(image, cvRect(0, 0, 400, 400));
    processEyesClosure(image, &p, const_cast<float*>(kFrontal.translation), const_cast<float*>(kFrontal.rotation),
                       out);
    EXPECT_NEAR(out[0], 16.0f / 100.0f, 1e-4f);
    EXPECT_NEAR(out[1], 24.0f / 100.0f, 1e-4f);
    cvReleaseImage(&image);

    // With no image both eyes read open.
    processEyesClosure(nullptr, &p, const_cast<float*>(kFrontal.translation), const_cast<float*>(kFrontal.rotation),
                       out);
    EXPECT_FLOAT_EQ(out[0], kOpen);
    EXPECT_FLOAT_EQ(out[1], kOpen);
}

TEST(EyeMeasures, OpenDecision)
{
    EXPECT_FLOAT_EQ(eyeOpenValue(), kOpen);
    const struct {
        float estimate;
        bool open;
    } cases[] = {{0.0f, false},
                 {0.08f, false},
                 {std::nextafter(0.08f, 1.0f), true},
                 {kOpen, true},
                 {-1.0f, false},
                 {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& c : cases)
        EXPECT_EQ(eyeIsOpen(c.estimate), c.open) << c.estimate;
}

TEST(EyeMeasures, PupilCoordinatesOnTheFittingPlane)
{
    FDP p;
    p.setFPPos(3, 5, 0.25f, 0.5f, 0.0f);
    p.setFPPos(3, 6, 0.75f, 0.25f, 0.0f);
    // Output is x5, y5, x6, y6, each 2(0.5 - p) times that side over the shorter side: at 640 x
    // 480, 3.5's x gives 2 × 0.25 × 4/3 ≈ 0.667 and 3.6's y gives 2 × 0.25 = 0.5.
    const struct {
        int width, height;
        float expected[4];
    } cases[] = {
        {640, 480, {0.5f * 4.0f / 3.0f, 0.0f, -0.5f * 4.0f / 3.0f, 0.5f}},
        {480, 640, {0.5f, 0.0f, -0.5f, 0.5f * 4.0f / 3.0f}},
        {300, 300, {0.5f, 0.0f, -0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        CvMat* out = cvCreateMat(4, 1, CV_32FC1);
        GetPupilCoords(&p, out, c.width, c.height);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(out->data.fl[k], c.expected[k], 1e-6f) << c.width << "x" << c.height << " " << k;
        cvReleaseMat(&out);
    }

    // A matrix too small or of another type, or an empty frame, is left alone.
    CvMat* small = cvCreateMat(2, 1, CV_32FC1);
    CvMat* doubles = cvCreateMat(4, 1, CV_64FC1);
    CvMat* fine = cvCreateMat(4, 1, CV_32FC1);
    cvSet(small, cvRealScalar(7));
    cvSet(doubles, cvRealScalar(7));
    cvSet(fine, cvRealScalar(7));
    GetPupilCoords(&p, small, 640, 480);
    GetPupilCoords(&p, doubles, 640, 480);
    GetPupilCoords(&p, fine, 0, 480);
    EXPECT_EQ(cvGetReal1D(small, 1), 7.0);
    EXPECT_EQ(cvGetReal1D(doubles, 3), 7.0);
    EXPECT_EQ(cvGetReal1D(fine, 0), 7.0);
    cvReleaseMat(&small);
    cvReleaseMat(&doubles);
    cvReleaseMat(&fine);
}
