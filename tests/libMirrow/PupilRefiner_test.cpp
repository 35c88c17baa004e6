// Pupil refinement with a fake network (which eyes run, the crops, the
// clamping, missing or unusable answers) and with the real pupil network of
// a fixture data set.
#include "PupilRefiner.h"

#include "FDP.h"
#include "OrlithDetector.h"
#include "Oruna/IInfergate.h"
#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"
#include "fixtures/DetectorDataSet.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;

namespace {

// Default test image size, and the pixel coordinates in eyes() assume it.
const int W = 200, H = 100;

// Records the most recent Forward call, including a copy of its input bytes, so tests can inspect
// what the refiner sent.
struct Calls {
    int forwards = 0;
    int width = 0, height = 0, channels = 0, layout = -1;
    std::vector<unsigned char> input;
};

// Holds pointers into its FakeModel, so setting model.output before refine decides the answer
// every runner returns.
class FakeRunner : public ONN::INNRunner {
public:
    FakeRunner(const std::vector<float>* output, Calls* calls) : m_output(output), m_calls(calls) {}
    // Only the 8-bit overload records anything; a call here would return no answer.
    const void* Forward(ONN::ForwardParams<float>) override { return nullptr; }
    const void* Forward(ONN::ForwardParams<unsigned char> p) override
    {
        ++m_calls->forwards;
        m_calls->width = p.width;
        m_calls->height = p.height;
        m_calls->channels = p.channels;
        m_calls->layout = p.layout;
        // Copies width * height * channels bytes, treating the input as tightly packed.
        m_calls->input.assign(p.data, p.data + p.width * p.height * p.channels);
        // An empty output vector stands for the network giving no answer.
        return m_output->empty() ? nullptr : m_output->data();
    }
    bool IsInitialized() const override { return true; }

private:
    const std::vector<float>* m_output;
    Calls* m_calls;
};

// Returns a constant answer (none when empty) through runners it makes.
class FakeModel : public ONN::INNModel {
public:
    // Each call allocates a new runner sharing this model's output and Calls, and runnersMade
    // counts them.
    ONN::INNRunner* CreateRunner() override
    {
        ++runnersMade;
        return new FakeRunner(&output, &calls);
    }
    bool IsLoaded() const override { return loaded; }
    // Multiplies each output's element count by 4 bytes per float: a single 3-element output gives
    // 12.
    int GetOutputSize() override
    {
        int product = 1;
        for (int n : outputElements)
            product *= n * 4;
        return product;
    }
    int GetOutputCount() const override { return int(outputElements.size()); }
    int GetOutputElementCount(int index) const override
    {
        // Out-of-range indices report zero elements.
        return index >= 0 && index < GetOutputCount() ? outputElements[size_t(index)] : 0;
    }

    // Default answer traced in YawChoosesTheEyes: (0.5, 0.4) are crop fractions and 0.2 is the
    // radius as a fraction of the crop side.
    std::vector<float> output = {0.5f, 0.4f, 0.2f};
    bool loaded = true;
    std::vector<int> outputElements = {3};
    int runnersMade = 0;
    Calls calls;
};

struct Image {
    IplImage* img;
    // Pixel value = column, so a crop shows where it came from.
    explicit Image(int width = W, int height = H) : img(cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 1))
    {
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                img->imageData[r * img->widthStep + c] = char(c);
    }
    ~Image() { cvReleaseImage(&img); }
};

// A point at pixel (px, py) of a width x height image.
FeaturePoint at(float px, float py, int width = W, int height = H)
{
    FeaturePoint p;
    // Converts pixels to the normalised coordinates that FDP stores.
    p.pos[0] = px / float(width);
    p.pos[1] = py / float(height);
    p.defined = 1;
    return p;
}

// Eye 1 (pupil 3.5): corners at pixels (120, 50) and (160, 50), lids (140, 45)
// and (140, 55). Eye 0 (pupil 3.6): the same 100 pixels to the left. Pupils
// start at (0.11, 0.22) and (0.33, 0.44).
FDP eyes()
{
    FDP points;
    // First pass puts eye 1's points at the listed pixels. The second shifts them 100 pixels left
    // and writes the partner points, which form eye 0.
    for (const auto& e : {std::make_pair(0.0f, 0), std::make_pair(-100.0f, 1)}) {
        const int base = e.second;  // 0: left-side points 3.11, 3.7, 3.13, 3.9; 1: their partners
        points.setFP(3, 11 + base, at(120 + e.first, 50));
        points.setFP(3, 7 + base, at(160 + e.first, 50));
        points.setFP(3, 13 + base, at(140 + e.first, 45));
        points.setFP(3, 9 + base, at(140 + e.first, 55));
    }
    // Both pupils start with radius 0, so any nonzero radius shows that refinement or the average
    // ran.
    points.setFPPos(3, 5, 0.11f, 0.22f, 0.0f);
    points.setFPPos(3, 6, 0.33f, 0.44f, 0.0f);
    return points;
}

// Crop (115, 25, 50, 50) for eye 1, (15, 25, 50, 50) for eye 0.
void expectRefined(const FDP& points, int pupil, float x, float y, float radius, const std::string& at)
{
    // The third component of a pupil point holds the radius.
    const float* p = points.getFPPos(3, pupil);
    EXPECT_NEAR(p[0], x, 1e-5f) << at;
    EXPECT_NEAR(p[1], y, 1e-5f) << at;
    EXPECT_NEAR(p[2], radius, 1e-5f) << at;
    EXPECT_TRUE(points.FPIsDefined(3, pupil)) << at;
}

// Average radius: corners 40 pixels = 0.2 image widths apart.
void expectAverage(const FDP& points, int pupil, const std::string& at)
{
    // Position unchanged, radius 0.2 / 5 = 0.04: the same one-fifth rule
    // AverageRadiusFromTheCornersAsStored shows.
    const FDP start = eyes();
    expectRefined(points, pupil, start.getFPPos(3, pupil)[0], start.getFPPos(3, pupil)[1], 0.04f, at);
}

}  // namespace

TEST(PupilRefiner, ReadinessAndOwnRunner)
{
    // A runner is made, and the refiner is ready, only for a loaded model whose first output has
    // at least 3 elements.
    const struct {
        const char* name;
        bool loaded;
        std::vector<int> outputElements;
        bool runner, ready;
    } cases[] = {{"usable", true, {3}, true, true},
                 {"not loaded", false, {3}, false, false},
                 {"output too small", true, {2}, false, false},
                 {"no output", true, {}, false, false}};
    for (const auto& c : cases) {
        FakeModel model;
        model.loaded = c.loaded;
        model.outputElements = c.outputElements;
        {
            PupilRefiner refiner(&model);
            EXPECT_EQ(refiner.model, &model) << c.name;
            EXPECT_EQ(refiner.runner != nullptr, c.runner) << c.name;
            EXPECT_EQ(refiner.ready, c.ready) << c.name;
        }
        // Checked after the refiner's scope closes, so it counts every runner made across the
        // refiner's whole life.
        EXPECT_EQ(model.runnersMade, c.runner ? 1 : 0) << c.name;
    }
    // A null model gives neither a runner nor readiness.
    PupilRefiner none(nullptr);
    EXPECT_FALSE(none.ready);
    EXPECT_EQ(none.runner, nullptr);
}

TEST(PupilRefiner, YawChoosesTheEyes)
{
    const struct {
        float yaw;
        bool eye0, eye1;
    } cases[] = {{0.0f, true, true},    {50.0f, false, true},  {-50.0f, true, false}, {70.0f, false, false},
                 {-70.0f, false, false}, {39.9f, true, true},   {40.0f, false, true},  {-40.0f, true, false},
                 {59.9f, false, true},   {-59.9f, true, false}, {NAN, false, false}};
    for (const auto& c : cases) {
        FakeModel model;
        PupilRefiner refiner(&model);
        Image image;
        FDP points = eyes();
        refiner.refine(image.img, &points, c.yaw);
        const std::string at = "yaw " + std::to_string(c.yaw);
        EXPECT_EQ(model.calls.forwards, int(c.eye0) + int(c.eye1)) << at;
        // Network answer (0.5, 0.4, 0.2) of a 50-pixel crop at (115 - 100k, 25).
        if (c.eye0)
            expectRefined(points, 6, 0.2f, 0.45f, 0.05f, at);
        else
            expectAverage(points, 6, at);
        // Eye 1's crop starts at x 115: 115 + 0.5 * 50 = 140 px is 0.7, 25 + 0.4 * 50 = 45 px is
        // 0.45, and radius 0.2 * 50 = 10 px over 200 is 0.05. Eye 0's crop starts 100 px left, so
        // x is 40 px, or 0.2.
        if (c.eye1)
            expectRefined(points, 5, 0.7f, 0.45f, 0.05f, at);
        else
            expectAverage(points, 5, at);
    }
}

TEST(PupilRefiner, NetworkInputIsTheResizedCrop)
{
    FakeModel model;
    PupilRefiner refiner(&model);
    Image image;
    FDP points = eyes();
    // Positive yaw of 50 runs eye 1 only, so exactly one Forward call is recorded.
    refiner.refine(image.img, &points, 50.0f);  // eye 1 only
    ASSERT_EQ(model.calls.forwards, 1);
    EXPECT_EQ(model.calls.width, 32);
    EXPECT_EQ(model.calls.height, 32);
    EXPECT_EQ(model.calls.channels, 1);
    EXPECT_EQ(model.calls.layout, 1);
    ASSERT_EQ(model.calls.input.size(), 32u * 32u);
    // Columns 115 to 164 squeezed into 32: each output pixel averages about
    // 1.56 source columns.
    EXPECT_NEAR(model.calls.input[0], 115.8, 1.0);
    EXPECT_NEAR(model.calls.input[31], 164.2, 1.0);
    // Pixel values depend only on the column, so row 31 starts like row 0.
    EXPECT_EQ(model.calls.input[31 * 32], model.calls.input[0]);
}

TEST(PupilRefiner, CropsAcceptedAndRejected)
{
    // 256 x 128: pixel positions survive normalisation exactly.
    const int w = 256, h = 128;
    Image image(w, h);
    const struct {
        const char* name;
        float ax, ay, bx, by;
        bool accepted;
        CvRect rect;
    } cases[] = {
        {"40 pixels apart", 80, 50, 120, 50, true, {75, 25, 50, 50}},
        {"6 pixels apart", 97, 50, 103, 50, true, {96, 46, 8, 8}},  // side 7.5 rounds to 8
        {"5 pixels apart", 97.5f, 50, 102.5f, 50, false, {}},        // side 6.25
        {"10 out on the left", -5, 50, 35, 50, true, {0, 25, 50, 50}},
        {"20 out on the left", -15, 50, 25, 50, false, {}},
        {"10 out on the right", 221, 50, 261, 50, true, {206, 25, 50, 50}},
        {"15 out at the bottom", 80, 118, 120, 118, true, {75, 78, 50, 50}},
        {"16 out at the top", 80, 9, 120, 9, false, {}},
        {"higher than the image", 100, 0, 100, 128, false, {}},
        {"not a number", NAN, 50, 120, 50, false, {}},
    };
    for (const auto& c : cases) {
        // Filled with -1 so that an accepted crop must overwrite every field.
        CvRect rect = cvRect(-1, -1, -1, -1);
        IplImage* crop = PupilRefiner::getResizedEyeImage(image.img, at(c.ax, c.ay, w, h), at(c.bx, c.by, w, h), rect);
        EXPECT_EQ(crop != nullptr, c.accepted) << c.name;
        if (crop) {
            EXPECT_EQ(crop->width, 32) << c.name;
            // Every accepted crop is resized to 32 x 32 with a single channel.
            EXPECT_EQ(crop->height, 32) << c.name;
            EXPECT_EQ(crop->nChannels, 1) << c.name;
            EXPECT_EQ(rect.x, c.rect.x) << c.name;
            EXPECT_EQ(rect.y, c.rect.y) << c.name;
            EXPECT_EQ(rect.width, c.rect.width) << c.name;
            EXPECT_EQ(rect.height, c.rect.height) << c.name;
            cvReleaseImage(&crop);
        }
    }
    // A 3-channel image is refused even with usable corners.
    IplImage* colour = cvCreateImage(cvSize(W, H), IPL_DEPTH_8U, 3);
    CvRect rect;
    EXPECT_EQ(PupilRefiner::getResizedEyeImage(colour, at(80, 50), at(120, 50), rect), nullptr);
    cvReleaseImage(&colour);
}

TEST(PupilRefiner, AnswersClampedMissingOrUnusable)
{
    const struct {
        const char* name;
        std::vector<float> output;
        bool refined;
        float x, y, radius;
    } cases[] = {
        // Clamped to 10% of the eye's extent beyond its outline: x to 164,
        // y to 44 pixels.
        {"beyond the eye", {1.5f, -1.0f, 0.3f}, true, 0.82f, 0.44f, 0.075f},
        {"inside the eye", {0.3f, 0.6f, 0.1f}, true, 0.65f, 0.55f, 0.025f},
        {"no answer", {}, false, 0, 0, 0},
        {"not a number", {0.5f, NAN, 0.2f}, false, 0, 0, 0},
        {"infinite radius", {0.5f, 0.5f, INFINITY}, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        FakeModel model;
        model.output = c.output;
        PupilRefiner refiner(&model);
        Image image;
        FDP points = eyes();
        refiner.refine(image.img, &points, 50.0f);
        // The network runs even when its answer is then rejected in favour of the average.
        EXPECT_EQ(model.calls.forwards, 1) << c.name;
        if (c.refined)
            expectRefined(points, 5, c.x, c.y, c.radius, c.name);
        else
            expectAverage(points, 5, c.name);
    }
}

TEST(PupilRefiner, AverageRadiusFromTheCornersAsStored)
{
    FDP points;
    // Eye 1 corners 0.1 apart give a radius of 0.02. Eye 0 corners are (0.03, 0.04) apart, a
    // distance of 0.05, giving 0.01.
    points.setFPPos(3, 11, 0.40f, 0.50f, 0.0f);
    points.setFPPos(3, 7, 0.50f, 0.50f, 0.0f);
    points.setFPPos(3, 12, 0.10f, 0.20f, 0.0f);
    points.setFPPos(3, 8, 0.13f, 0.24f, 0.0f);
    PupilRefiner::setAverageIrisRadius(&points, EYE_TYPE_1);
    PupilRefiner::setAverageIrisRadius(&points, EYE_TYPE_0);
    EXPECT_FLOAT_EQ(points.getFPPos(3, 5)[2], 0.02f);
    EXPECT_FLOAT_EQ(points.getFPPos(3, 6)[2], 0.01f);
    EXPECT_TRUE(points.FPIsDefined(3, 5) && points.FPIsDefined(3, 6));
    // Only the radius and the defined flag are written; the pupil's position stays at 0.
    EXPECT_EQ(points.getFPPos(3, 5)[0], 0.0f);
}

TEST(PupilRefiner, RunsTheDetectorsPupilNetwork)
{
    fixtures::TempDir dir;
    fixtures::DetectorDataSet set;
    // The fixture's pupil network is set up to return this fixed answer for any input.
    set.pupilOutput = {0.25f, 0.75f, 0.1f};
    const std::string data = set.write(dir.path());
    OrlithDetector detector(data.c_str());
    detector.loadPupilNNModel(data.c_str());
    ASSERT_NE(detector.pupilFrontend, nullptr);
    {
        PupilRefiner refiner(detector.pupilFrontend->GetModel());
        EXPECT_TRUE(refiner.ready);
        Image image;
        FDP points = eyes();
        refiner.refine(image.img, &points, 0.0f);
        // Crop (115, 25, 50, 50): pupil at (127.5, 62.5) clamped into y 44 to 56.
        expectRefined(points, 5, 127.5f / W, 56.0f / H, 0.025f, "network");
        // Eye 0: 15 + 0.25 * 50 = 27.5 px, and y clamps to 56 exactly as for eye 1.
        expectRefined(points, 6, 27.5f / W, 56.0f / H, 0.025f, "network");
    }  // the refiner's runner goes before the detector's network
}
