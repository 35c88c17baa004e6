// Deep-alignment data: the four data files, the stage networks and their
// output sizes, runners, and the tracking quality from point confidences.
#include "DeepAlignmentData.h"

#include "FDP.h"
#include "Oruna/IInfergate.h"
#include "fixtures/DeepAlignmentFiles.h"
#include "fixtures/FaceNetworks.h"
#include "fixtures/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using OrlithSDK::DeepAlignmentData;
using OrlithSDK::FDP;

namespace {

// Six (group, index) pairs. Loading splits them, in file order, into m_landmarkGroups and
// m_landmarkIndices.
const std::vector<std::pair<int, int>> kPoints = {{4, 1}, {4, 2}, {3, 1}, {3, 2}, {9, 5}, {9, 4}};
// One (x, y) per landmark, in the same order as kPoints.
const std::vector<std::pair<float, float>> kShape = {{68, 22}, {28, 22}, {62, 36}, {34, 36}, {52, 72}, {44, 72}};

// Each DataDir owns its own temporary directory, so cases built in a loop never see one another's
// files.
struct DataDir {
    fixtures::TempDir dir;
    fixtures::DeepAlignmentFiles files;

    // Mean values cycle through 0..250 and deviations through 1..7. Every deviation is therefore
    // positive and finite, and element i can be recognised after loading.
    DataDir()
    {
        files.landmarks = kPoints;
        files.initShape = kShape;
        for (size_t i = 0; i < files.mean.size(); ++i) {
            files.mean[i] = static_cast<float>(i % 251);
            files.stdDev[i] = 1.0f + static_cast<float>(i % 7);
        }
    }
    std::string root() const { return dir.path() + "data"; }
    std::string path(const std::string& name) const { return fixtures::deepAlignmentPath(root(), name); }

    // Writes the files and both stage networks with enough outputs for n points.
    void write(int stage1Values = 3 * 6 + 1, int stage2Values = 2 * 6)
    {
        ASSERT_TRUE(files.write(root()));
        ASSERT_TRUE(fixtures::writeDeepAlignmentNetwork(
            path("d1qy"), fixtures::pooledConstantGraph(1, 96, std::vector<float>(size_t(stage1Values), 0.5f))));
        ASSERT_TRUE(fixtures::writeDeepAlignmentNetwork(
            path("d2"), fixtures::pooledConstantGraph(2, 96, std::vector<float>(size_t(stage2Values), 0.0f))));
    }

    // Constructs the data; stdout goes to *printed.
    std::unique_ptr<DeepAlignmentData> load(bool refinement, std::string* printed = nullptr)
    {
        // Capturing stdout lets the tests compare the constructor's error messages exactly. A
        // successful load prints nothing.
        testing::internal::CaptureStdout();
        std::unique_ptr<DeepAlignmentData> data(new DeepAlignmentData(root(), refinement));
        const std::string out = testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return data;
    }
};

}  // namespace

TEST(DeepAlignmentData, LoadsFilesAndNetworks)
{
    DataDir d;
    d.write();
    std::string printed;
    auto data = d.load(false, &printed);
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(data->m_loaded);
    EXPECT_FALSE(data->m_useRefinementStage);
    EXPECT_EQ(data->m_imageSize, 96);
    EXPECT_EQ(data->m_channels, 1);
    EXPECT_EQ(data->m_patchSize, 16);
    EXPECT_EQ(data->m_numLandmarks, 6);
    EXPECT_THAT(data->m_landmarkGroups, testing::ElementsAre(4, 4, 3, 3, 9, 9));
    EXPECT_THAT(data->m_landmarkIndices, testing::ElementsAre(1, 2, 1, 2, 5, 4));

    ASSERT_TRUE(data->m_meanImage && data->m_stdDevImage && data->m_initShape);
    EXPECT_EQ(data->m_meanImage->rows, 96);
    EXPECT_EQ(data->m_meanImage->cols, 96);
    EXPECT_EQ(CV_MAT_TYPE(data->m_stdDevImage->type), CV_32FC1);
    // Row by row: element (r, c) is value r * 96 + c.
    for (int i : {0, 1, 95, 96, 5000, 9215}) {
        EXPECT_EQ(CV_MAT_ELEM(*data->m_meanImage, float, i / 96, i % 96), d.files.mean[size_t(i)]) << i;
        EXPECT_EQ(CV_MAT_ELEM(*data->m_stdDevImage, float, i / 96, i % 96), d.files.stdDev[size_t(i)]) << i;
    }
    ASSERT_EQ(data->m_initShape->rows, 6);
    ASSERT_EQ(data->m_initShape->cols, 2);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(CV_MAT_ELEM(*data->m_initShape, float, k, 0), kShape[size_t(k)].first);
        EXPECT_EQ(CV_MAT_ELEM(*data->m_initShape, float, k, 1), kShape[size_t(k)].second);
    }

    // Without refinement there is no second network and no runner for it.
    EXPECT_NE(data->m_stage1, nullptr);
    EXPECT_EQ(data->m_stage2, nullptr);
    EXPECT_NE(data->getRunner(OrlithSDK::DAN_STAGE1), nullptr);
    EXPECT_EQ(data->getRunner(OrlithSDK::DAN_STAGE2), nullptr);
    // Identifiers outside the two stages return null rather than a runner. The refined case checks
    // −1.
    EXPECT_EQ(data->getRunner(static_cast<OrlithSDK::DanModelIdentifier>(2)), nullptr);

    auto refined = d.load(true);
    EXPECT_TRUE(refined->m_loaded);
    EXPECT_NE(refined->m_stage2, nullptr);
    EXPECT_NE(refined->getRunner(OrlithSDK::DAN_STAGE2), nullptr);
    EXPECT_EQ(refined->getRunner(static_cast<OrlithSDK::DanModelIdentifier>(-1)), nullptr);
}

TEST(DeepAlignmentData, BadFilesAreNotLoadedButTheNetworksAreCreated)
{
    using fixtures::BinaryWriter;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::string file;  // written over the good one, or removed when empty
        std::function<BinaryWriter()> contents;
        const char* message;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> image(96 * 96, 1.0f);
    // The image with one value changed, in the middle of a row.
    auto imageWith = [&image](float value) {
        return [&image, value] {
            std::vector<float> changed = image;
            changed[40 * 96 + 17] = value;
            return fixtures::binImageFile(changed);
        };
    };
    // Each case spoils or removes one file. Loading with refinement must print the given message
    // and leave m_loaded false, yet both networks are still created.
    const Case cases[] = {
        {"no mean image", "mean_image.bin", nullptr, "error while reading file\n"},
        {"mean not a number", "mean_image.bin", imageWith(nan), "error while reading file\n"},
        {"mean infinite", "mean_image.bin", imageWith(-inf), "error while reading file\n"},
        {"short deviation image", "std_dev_image.bin",
         [&] { return fixtures::binImageFile(image).truncate(4); }, "error while reading file\n"},
        {"deviation 0", "std_dev_image.bin", imageWith(0.0f), "error while reading file\n"},
        {"deviation negative", "std_dev_image.bin", imageWith(-1.0f), "error while reading file\n"},
        {"deviation not a number", "std_dev_image.bin", imageWith(nan), "error while reading file\n"},
        {"deviation infinite", "std_dev_image.bin", imageWith(inf), "error while reading file\n"},
        {"no landmark file", "landmarks.bin", nullptr, "error while reading landmarks file\n"},
        {"no points", "landmarks.bin", [] { return fixtures::landmarksFile({}); },
         "error while reading landmarks file\n"},
        {"negative count", "landmarks.bin", [] { return fixtures::landmarksFile(kPoints, -6); },
         "error while reading landmarks file\n"},
        {"count beyond the file", "landmarks.bin", [] { return fixtures::landmarksFile(kPoints, 1000000); },
         "error while reading landmarks file\n"},
        {"last pair cut short", "landmarks.bin", [] { return fixtures::landmarksFile(kPoints).truncate(2); },
         "error while reading landmarks file\n"},
        {"group 16", "landmarks.bin", [] { return fixtures::landmarksFile({{4, 1}, {4, 2}, {16, 1}, {3, 2}, {9, 5}, {9, 4}}); },
         "error while reading landmarks file\n"},
        {"index 0", "landmarks.bin", [] { return fixtures::landmarksFile({{4, 1}, {4, 0}, {3, 1}, {3, 2}, {9, 5}, {9, 4}}); },
         "error while reading landmarks file\n"},
        {"index past the group", "landmarks.bin",
         [] { return fixtures::landmarksFile({{4, 1}, {4, 7}, {3, 1}, {3, 2}, {9, 5}, {9, 4}}); },
         "error while reading landmarks file\n"},
        {"no initial shape", "init_shape.bin", nullptr, "error while reading init shape file\n"},
        {"dimension 3", "init_shape.bin", [] { return fixtures::initShapeFile(kShape, {}, 3); },
         "expected 2D init shapes, got 3!\n"},
        {"fewer points than the list", "init_shape.bin",
         [] { return fixtures::initShapeFile({kShape.begin(), kShape.end() - 1}); },
         "error while reading init shape file\n"},
        {"more points than the list", "init_shape.bin",
         [] {
             auto more = kShape;
             more.push_back({1, 1});
             return fixtures::initShapeFile(more);
         },
         "error while reading init shape file\n"},
        {"header only", "init_shape.bin", [] { return fixtures::initShapeFile({}, 6); },
         "error while reading init shape file\n"},
        {"short header", "init_shape.bin", [] { return fixtures::initShapeFile({}, 6).truncate(2); },
         "error while reading init shape file\n"},
        {"value cut short", "init_shape.bin", [] { return fixtures::initShapeFile(kShape).truncate(1); },
         "error while reading init shape file\n"},
        {"value not a number", "init_shape.bin",
         [nan] {
             auto bad = kShape;
             bad[3].second = nan;
             return fixtures::initShapeFile(bad);
         },
         "error while reading init shape file\n"},
    };
    // A fresh directory per case, so only the one spoiled file differs from a good set.
    for (const Case& c : cases) {
        DataDir d;
        d.write();
        if (c.contents)
            ASSERT_TRUE(c.contents().save(d.path(c.file))) << c.name;
        else
            ASSERT_EQ(std::remove(d.path(c.file).c_str()), 0) << c.name;
        std::string printed;
        auto data = d.load(true, &printed);
        EXPECT_FALSE(data->m_loaded) << c.name;
        EXPECT_EQ(printed, c.message) << c.name;
        EXPECT_NE(data->m_stage1, nullptr) << c.name;
        EXPECT_NE(data->m_stage2, nullptr) << c.name;
        // Nothing half-read is kept.
        if (c.file == "mean_image.bin") {
            EXPECT_EQ(data->m_meanImage, nullptr) << c.name;
        }
        if (c.file == "std_dev_image.bin") {
            EXPECT_EQ(data->m_stdDevImage, nullptr) << c.name;
        }
        if (c.file == "landmarks.bin") {
            EXPECT_EQ(data->m_numLandmarks, 0) << c.name;
            EXPECT_TRUE(data->m_landmarkGroups.empty()) << c.name;
        }
        if (c.file == "init_shape.bin") {
            EXPECT_EQ(data->m_initShape, nullptr) << c.name;
        }
    }
}

TEST(DeepAlignmentData, NetworkOutputsMustHoldWhatTheDecodersRead)
{
    struct Case {
        const char* name;
        int stage1Values, stage2Values;
        bool refinement;
        bool loaded;
    };
    // Outputs larger than needed, such as 9216 = 96·96, are accepted and only too few are refused.
    // A short stage-2 output matters only when refinement is on.
    const Case cases[] = {
        {"exact sizes", 19, 12, true, true},
        {"larger outputs", 9216, 100, true, true},
        {"stage 1 lacks the yaw", 18, 12, true, false},
        {"stage 2 one short", 19, 11, true, false},
        {"stage 2 one short, not used", 19, 11, false, true},
    };
    for (const Case& c : cases) {
        DataDir d;
        d.write(c.stage1Values, c.stage2Values);
        EXPECT_EQ(d.load(c.refinement)->m_loaded, c.loaded) << c.name;
    }
}

TEST(DeepAlignmentDataDeathTest, MissingNetworksEndTheProcess)
{
    DataDir d;
    d.write();
    // Networks are stored with a ".bin" suffix, while the error message names the path without it.
    ASSERT_EQ(std::remove((d.path("d2") + ".bin").c_str()), 0);
    // Without refinement the second network is not needed.
    EXPECT_TRUE(d.load(false)->m_loaded);
    // EXPECT_EXIT runs the constructor in a child process. The process must exit with code 1, and
    // its stderr must equal the message exactly.
    EXPECT_EXIT(DeepAlignmentData(d.root(), true), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path " + d.root() + "/NN/onn/d2\n"));
    ASSERT_EQ(std::remove((d.path("d1qy") + ".bin").c_str()), 0);
    EXPECT_EXIT(DeepAlignmentData(d.root(), false), testing::ExitedWithCode(1),
                testing::Eq("ORLITH|SDK: Missing model on the path " + d.root() + "/NN/onn/d1qy\n"));
}

TEST(DeepAlignmentData, TrackingQualityAveragesFourPointGroups)
{
    DataDir d;
    // Centre, left and right mouth and nose points, eyes and brows with odd and
    // even index, and a point of a group that does not count.
    const std::vector<std::pair<int, int>> list = {{8, 1}, {8, 2}, {8, 3}, {8, 4}, {9, 1}, {9, 2},
                                                   {9, 3}, {3, 1}, {3, 2}, {4, 1}, {4, 2}, {2, 1}};
    d.files.landmarks = list;
    d.files.initShape.assign(list.size(), {0.0f, 0.0f});
    d.files.initShape[0] = {10.0f, 10.0f};
    // Network sizes scaled to twelve points: 3·12 + 1 = 37 and 2·12 = 24.
    d.write(3 * 12 + 1, 2 * 12);
    auto data = d.load(false);
    ASSERT_TRUE(data->m_loaded);

    const float qualities[] = {0.2f, 0.4f, 0.9f, 0.6f, 0.1f, 0.5f, 0.3f, 0.8f, 0.6f, 0.7f, 0.4f, 0.0f};
    auto allPoints = [&]() {
        FDP p;
        for (size_t i = 0; i < list.size(); ++i) {
            p.setFPPos(list[i].first, list[i].second, 0.5f, 0.5f, -1.0f);
            p.setFPQuality(list[i].first, list[i].second, qualities[i]);
        }
        return p;
    };
    auto only = [&](const std::vector<std::pair<std::pair<int, int>, float>>& points) {
        FDP p;
        for (const auto& q : points) {
            p.setFPPos(q.first.first, q.first.second, 0.5f, 0.5f, -1.0f);
            p.setFPQuality(q.first.first, q.first.second, q.second);
        }
        return p;
    };
    struct Case {
        const char* name;
        FDP points;
        float yaw;
        float expected;
    };
    FDP undefined = allPoints();
    // reset clears the positions, and the qualities stay as they were.
    undefined.reset();  // positions cleared, qualities kept
    FDP unestimated = only({{{8, 1}, -1.0f}, {{8, 2}, 0.4f}});
    FDP notListed = only({{{8, 5}, 0.9f}, {{8, 1}, 0.2f}});
    // Four groups are averaged. Group 8 has (0.2 + 0.4 + 0.9 + 0.6) / 4 = 0.525, group 9 has (0.1
    // + 0.5 + 0.3) / 3 = 0.3, odd indices of groups 3 and 4 have (0.8 + 0.7) / 2 = 0.75, and even
    // indices have (0.6 + 0.4) / 2 = 0.5. Point 2.1 counts in none of them.
    const Case cases[] = {
        // Means 0.525, 0.3, 0.75 and 0.5.
        {"all points", allPoints(), 0.0f, (0.525f + 0.3f + 0.75f + 0.5f) / 4.0f},
        {"yaw -20 keeps all", allPoints(), -20.0f, (0.525f + 0.3f + 0.75f + 0.5f) / 4.0f},
        // Left points drop out: mouth 0.4, nose 0.4, odd eyes none, even eyes 0.5.
        {"yaw -25", allPoints(), -25.0f, (0.4f + 0.4f + 0.5f) / 3.0f},
        // Right points drop out: mouth 0.5, nose 0.2, odd eyes 0.75, even eyes none.
        {"yaw 25", allPoints(), 25.0f, (0.5f + 0.2f + 0.75f) / 3.0f},
        {"mouth only", only({{{8, 1}, 0.2f}, {{8, 2}, 0.4f}}), 0.0f, 0.3f},
        {"eyes 3.1 and 3.2", only({{{3, 1}, 0.5f}, {{3, 2}, 0.7f}}), 0.0f, 0.6f},
        {"quality -1 does not count", unestimated, 0.0f, 0.4f},
        {"points outside the list do not count", notListed, 0.0f, 0.2f},
    };
    for (const Case& c : cases) {
        FDP points = c.points;
        // calculateTrackingQuality takes a non-const pointer, so each case passes a copy of the
        // points.
        EXPECT_NEAR(data->calculateTrackingQuality(&points, c.yaw), c.expected, 1e-6) << c.name;
    }

    // Nothing counted: not a number, which passes no threshold.
    const FDP emptyCases[] = {FDP(), undefined, only({{{2, 1}, 0.9f}}), only({{{3, 1}, 0.9f}, {{8, 3}, 0.8f}})};
    const float yaws[] = {0.0f, 0.0f, 0.0f, -30.0f};
    for (size_t i = 0; i < 4; ++i) {
        FDP points = emptyCases[i];
        const float q = data->calculateTrackingQuality(&points, yaws[i]);
        EXPECT_TRUE(std::isnan(q)) << i;
        // NaN compares false with everything, so threshold checks such as > 0.5, >= 0.35 or > 0
        // all fail.
        EXPECT_FALSE(q > 0.5f || q >= 0.35f || q > 0.0f) << i;
    }
    // A null FDP pointer also gives NaN, not a crash.
    EXPECT_TRUE(std::isnan(data->calculateTrackingQuality(nullptr, 0.0f)));
}
