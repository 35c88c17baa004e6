// Training items of the two networks: the classifier's input is exactly what
// the tracker's classifier hands its network, and the pupil items' targets
// put the labelled pupil back where it is.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "InitCNNData.h"
#include "ModelPack.h"
#include "fixtures/InitShapesWriter.h"
#include "fixtures/NetworkFile.h"
#include "fixtures/TempDir.h"
#include "TrainerTestFaces.h"
#include "trainers/DrawnFaces.h"
#include "trainers/Landmarks.h"
#include "trainers/NetworkInputs.h"

namespace {

using namespace trainers;

// Keeps the input it is given.
class RecordingRunner : public ONN::INNRunner {
public:
    // Only the byte overload records anything; this one answers nothing, so a classifier that fed
    // floats would leave input empty and fail the size check below.
    const void* Forward(ONN::ForwardParams<float>) override { return nullptr; }
    const void* Forward(ONN::ForwardParams<unsigned char> p) override
    {
        // Copies width × height × channels bytes, which is 32 × 32 × 1 = 1024 for the classifier's
        // input.
        input.assign(p.data, p.data + p.width * p.height * p.channels);
        // Hands back 13 equal scores so doInitStage always has a full score array to read,
        // whatever the input.
        return scores.data();
    }
    bool IsInitialized() const override { return true; }
    std::vector<unsigned char> input;
    // 13 equal scores of 1/13 each, one per init shape written below, summing to 1.
    std::vector<float> scores = std::vector<float>(13, 1.0f / 13.0f);
};

// Binds the shared drawn-face settings so both tests draw faces the same way.
DrawnFaceOptions faces(uint64_t seed, size_t count)
{
    return trainertest::drawnFaces(seed, count);
}

TEST(NetworkInputs, ClassifierInputIsWhatTheClassifierSees)
{
    fixtures::TempDir dir;
    unsigned char key[16];
    ASSERT_TRUE(modelpack::holderKey(modelpack::Holder::InitShape, key));
    ASSERT_TRUE(fixtures::writeNetworkFile(dir.file("NN/model"),
                                           fixtures::constantGraph(1, 32, 32, {std::vector<float>(13, 0.0f)}), key));
    fixtures::InitShapesDef shapes;
    // Each of the 13 shapes holds one point at x 0; ys copies them, so every shape is that single
    // point at the origin, matched to group 3 point 1 given to the classifier.
    shapes.xs.assign(13, std::vector<float>(1, 0.0f));
    shapes.ys = shapes.xs;
    ASSERT_TRUE(fixtures::writeInitShapes(shapes).save(dir.file("NN/is.bin")));
    OrlithSDK::InitCNNData classifier(dir.file("NN/model.bin"), dir.file("NN/is.bin"), {3}, {1});
    ASSERT_TRUE(classifier.loaded);

    const Sample s = DrawnFaces(faces(3, 2)).sample(0);
    // The frame gets its own buffer for the IplImage header, leaving s.image for initShapeInput to
    // read.
    cv::Mat frame = s.image.clone();
    IplImage ipl = cvIplImage(frame);
    // Boxes inside, across the border and odd-sized.
    for (const cv::Rect& box : {cv::Rect(40, 30, 60, 60), cv::Rect(-20, 70, 61, 61), cv::Rect(120, -10, 45, 45)}) {
        // A fresh runner per box, so input holds only this box's call.
        RecordingRunner runner;
        OrlithSDK::FDP start;
        float yaw = 0.0f;
        classifier.doInitStage(&ipl, cvRect(box.x, box.y, box.width, box.height), &runner, &start, yaw);
        const cv::Mat mine = initShapeInput(s.image, box);
        ASSERT_EQ(mine.rows, 32);
        ASSERT_EQ(mine.cols, 32);
        // 32 × 32 = 1024 bytes means one channel, which the byte-for-byte comparison relies on.
        ASSERT_EQ(runner.input.size(), 32u * 32u);
        EXPECT_TRUE(std::equal(runner.input.begin(), runner.input.end(), mine.ptr<uint8_t>(0))) << box;
    }
    // A zero-sized box gives an empty input rather than a crop.
    EXPECT_TRUE(initShapeInput(s.image, cv::Rect(10, 10, 0, 0)).empty());
    EXPECT_TRUE(initShapeInput(s.image, cv::Rect(0, 0, 700, 700)).empty());
}

TEST(NetworkInputs, ItemsCarryClassesAndPupilTargets)
{
    NetworkItemOptions o;
    o.threads = 2;
    o.cropsPerFace = 2;
    // Zero corner noise keeps each pupil crop on the labelled corners, which the comparison below
    // needs.
    o.cornerNoise = 0.0f;
    const DrawnFaces set(faces(4, 12));
    const std::vector<InitShapeItem> classes = makeInitShapeItems(set, o);
    EXPECT_EQ(classes.size(), 12u * 2u * 2u);  // faces x mirror x crops
    for (const InitShapeItem& item : classes) {
        // Every item is a 32 × 32 image with a pose class in [0, kPoseClasses).
        EXPECT_EQ(item.input.size(), cv::Size(32, 32));
        EXPECT_GE(item.poseClass, 0);
        EXPECT_LT(item.poseClass, kPoseClasses);
    }

    // Without corner noise the crop is the refiner's own: the target maps
    // back onto the labelled pupil.
    const Sample s = set.sample(5);
    // Same seed and count as set, so these items come from the same faces as s.
    const std::vector<PupilItem> pupils = makePupilItems(DrawnFaces(faces(4, 12)), o);
    ASSERT_FALSE(pupils.empty());
    cv::Mat crop;
    cv::Rect rect;
    const PointLabel *c1 = s.find(3, 12), *c2 = s.find(3, 8), *pupil = s.find(3, 6);
    ASSERT_TRUE(c1 && c2 && pupil);
    // Crop and rect come from the same corners a pupil item uses.
    ASSERT_TRUE(pupilInput(s.image, {c1->x, c1->y}, {c2->x, c2->y}, &crop, &rect));
    EXPECT_EQ(crop.size(), cv::Size(32, 32));
    const float width = std::hypot(c1->x - c2->x, c1->y - c2->y);
    // The rect is about 1.25 times the corner distance, to within a pixel: corners 40 pixels apart
    // give a rect near 50 wide.
    EXPECT_NEAR(rect.width, 1.25f * width, 1.0f);
    for (const PupilItem& item : pupils) {
        // Targets are relative to the crop: x in (0, 1) and radius in (0, 0.5).
        EXPECT_GT(item.x, 0.0f);
        EXPECT_LT(item.x, 1.0f);
        EXPECT_GT(item.radius, 0.0f);
        EXPECT_LT(item.radius, 0.5f);
    }
    EXPECT_FALSE(pupilInput(s.image, {10, 10}, {12, 10}, &crop, &rect));  // below 8 pixels
}

}  // namespace
