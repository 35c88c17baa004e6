/*
 * Tests the FaceData record's ownership of its arrays and the gaze-sample repository. fill
 * allocates every array of a record with new as the tracker does, expectInitial checks the
 * defaults that construction and reinit produce, and expectFilledCopy checks that a copy holds
 * equal values in allocations of its own. The FaceData tests cover construction, repeated reinit,
 * copies of full, empty and partial records, swap, and assignment, including self-assignment. The
 * repository tests check lookup order, the -1 and null answers of an empty repository, and
 * deletion of owned samples through a subclass that counts its destructions.
 */
#include "FaceData.h"
#include "FDP.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

using OrlithSDK::FaceData;
using OrlithSDK::FDP;
using OrlithSDK::ScreenSpaceGazeData;
using OrlithSDK::ScreenSpaceGazeRepository;

namespace {

char* newString(const char* s)
{
    // Copies s into a new[] buffer with room for the terminator; fill stores action unit names in
    // this form.
    char* p = new char[std::strlen(s) + 1];
    std::strcpy(p, s);
    return p;
}

// Fills a record the way the tracker does on its first fill.
void fill(FaceData& fd, int shapeUnits = 2, int actionUnits = 3, int vertices = 4, int triangles = 2)
{
    fd.trackingQuality = 0.9f;
    fd.frameRate = 25.0f;
    // Above the 32-bit range, so the copy and swap checks see the whole 64-bit value.
    fd.timeStamp = 1234567890123LL;
    fd.headTranslation[2] = 0.6f;
    fd.point71Position[1] = 0.1f;
    fd.headRotation[0] = 0.2f;
    fd.eyeGaze[1] = 0.05f;
    fd.cameraGaze[0] = 0.25f;
    // Eye closure 0 and iris radius 4.5 differ from the initial 1 and -1, so a reset or a copy can
    // be told apart.
    fd.eyeClosure[0] = 0.0f;
    fd.irisRadius[1] = 4.5f;
    fd.shapeUnitCount = shapeUnits;
    fd.shapeUnits = new float[shapeUnits];
    for (int k = 0; k < shapeUnits; ++k)
        fd.shapeUnits[k] = 0.5f + k;
    fd.actionUnitCount = actionUnits;
    fd.actionUnitUsed = new int[actionUnits];
    fd.actionUnits = new float[actionUnits];
    fd.actionUnitNames = new char*[actionUnits];
    for (int k = 0; k < actionUnits; ++k) {
        fd.actionUnitUsed[k] = k % 2;
        fd.actionUnits[k] = -0.1f * k;
        // Index 0 gets a different name from the others, so a copied name can be matched to its
        // index.
        fd.actionUnitNames[k] = newString(k == 0 ? "au_jaw_drop" : "au_lip_stretch");
    }
    fd.points3D = new FDP();
    fd.points3D->setFPPos(3, 5, 1.0f, 2.0f, 3.0f);
    fd.points3DRelative = new FDP();
    fd.points2D = new FDP();
    fd.points2D->setFPPos(3, 6, 0.4f, 0.5f, 0.0f);
    fd.meshVertexCount = vertices;
    // 3D vertices take three floats each; projected vertices and both texture coordinate arrays
    // take two.
    fd.meshVertices = new float[3 * vertices];
    fd.meshVerticesProjected = new float[2 * vertices];
    fd.texCoords = new float[2 * vertices];
    fd.texCoordsStatic = new float[2 * vertices];
    for (int k = 0; k < 3 * vertices; ++k)
        fd.meshVertices[k] = 0.01f * k;
    for (int k = 0; k < 2 * vertices; ++k)
        fd.meshVerticesProjected[k] = fd.texCoords[k] = fd.texCoordsStatic[k] = 0.02f * k;
    fd.meshTriangleCount = triangles;
    fd.meshTriangles = new int[3 * triangles];
    // k % vertices keeps every triangle index below the vertex count.
    for (int k = 0; k < 3 * triangles; ++k)
        fd.meshTriangles[k] = k % vertices;
    fd.faceScale = 120;
    fd.cameraFocus = 3.0f;
    fd.arraysAllocated = true;
    // A sample with frame 7, x 0.2, y 0.3 and valid set, distinct from the initial frame 0 and
    // centre 0.5.
    fd.screenSpaceGaze = ScreenSpaceGazeData(7, 0.2f, 0.3f, 1);
}

void expectInitial(const FaceData& fd)
{
    EXPECT_EQ(fd.trackingQuality, 0.0f);
    EXPECT_EQ(fd.frameRate, 0.0f);
    EXPECT_EQ(fd.timeStamp, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fd.headTranslation[k], 0.0f);
        EXPECT_EQ(fd.point71Position[k], 0.0f);
        EXPECT_EQ(fd.headRotation[k], 0.0f);
        EXPECT_EQ(fd.cameraGaze[k], 0.0f);
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(fd.eyeGaze[k], 0.0f);
        EXPECT_EQ(fd.eyeClosure[k], 1.0f);
        EXPECT_EQ(fd.irisRadius[k], -1.0f);
    }
    EXPECT_EQ(fd.shapeUnitCount, 0);
    EXPECT_EQ(fd.actionUnitCount, 0);
    EXPECT_EQ(fd.meshVertexCount, 0);
    EXPECT_EQ(fd.meshTriangleCount, 0);
    EXPECT_EQ(fd.shapeUnits, nullptr);
    EXPECT_EQ(fd.actionUnitUsed, nullptr);
    EXPECT_EQ(fd.actionUnits, nullptr);
    EXPECT_EQ(fd.actionUnitNames, nullptr);
    EXPECT_EQ(fd.points3D, nullptr);
    EXPECT_EQ(fd.points3DRelative, nullptr);
    EXPECT_EQ(fd.points2D, nullptr);
    EXPECT_EQ(fd.meshVertices, nullptr);
    EXPECT_EQ(fd.meshVerticesProjected, nullptr);
    EXPECT_EQ(fd.meshTriangles, nullptr);
    EXPECT_EQ(fd.texCoords, nullptr);
    EXPECT_EQ(fd.texCoordsStatic, nullptr);
    EXPECT_EQ(fd.faceScale, 0);
    EXPECT_EQ(fd.cameraFocus, 0.0f);
    EXPECT_FALSE(fd.arraysAllocated);
    EXPECT_EQ(fd.screenSpaceGaze.frameIndex, 0);
    // A record's gaze starts at the screen centre 0.5, 0.5, unlike the zeroed default sample
    // tested below.
    EXPECT_EQ(fd.screenSpaceGaze.x, 0.5f);
    EXPECT_EQ(fd.screenSpaceGaze.y, 0.5f);
    EXPECT_EQ(fd.screenSpaceGaze.valid, 0);
}

// b holds the same values as a filled record, in arrays of its own.
void expectFilledCopy(const FaceData& a, const FaceData& b)
{
    EXPECT_EQ(b.trackingQuality, 0.9f);
    EXPECT_EQ(b.timeStamp, 1234567890123LL);
    EXPECT_EQ(b.headTranslation[2], 0.6f);
    EXPECT_EQ(b.eyeClosure[0], 0.0f);
    EXPECT_EQ(b.irisRadius[1], 4.5f);
    EXPECT_EQ(b.faceScale, 120);
    EXPECT_TRUE(b.arraysAllocated);
    EXPECT_EQ(b.screenSpaceGaze.frameIndex, 7);
    EXPECT_EQ(b.screenSpaceGaze.valid, 1);
    ASSERT_EQ(b.shapeUnitCount, a.shapeUnitCount);
    ASSERT_EQ(b.actionUnitCount, a.actionUnitCount);
    ASSERT_EQ(b.meshVertexCount, a.meshVertexCount);
    ASSERT_EQ(b.meshTriangleCount, a.meshTriangleCount);
    for (const void* p : {static_cast<const void*>(b.shapeUnits), static_cast<const void*>(b.actionUnitUsed),
                          static_cast<const void*>(b.actionUnits), static_cast<const void*>(b.actionUnitNames),
                          static_cast<const void*>(b.points3D), static_cast<const void*>(b.points3DRelative),
                          static_cast<const void*>(b.points2D), static_cast<const void*>(b.meshVertices),
                          static_cast<const void*>(b.meshVerticesProjected), static_cast<const void*>(b.meshTriangles),
                          static_cast<const void*>(b.texCoords), static_cast<const void*>(b.texCoordsStatic)})
        EXPECT_NE(p, nullptr);
    // Unequal pointers show that the copy made its own allocations instead of sharing the
    // source's.
    EXPECT_NE(b.shapeUnits, a.shapeUnits);
    EXPECT_NE(b.points2D, a.points2D);
    EXPECT_NE(b.actionUnitNames, a.actionUnitNames);
    for (int k = 0; k < a.shapeUnitCount; ++k)
        EXPECT_EQ(b.shapeUnits[k], a.shapeUnits[k]);
    for (int k = 0; k < a.actionUnitCount; ++k) {
        EXPECT_EQ(b.actionUnitUsed[k], a.actionUnitUsed[k]);
        EXPECT_EQ(b.actionUnits[k], a.actionUnits[k]);
        // Null name entries must stay null in the copy rather than being duplicated.
        if (a.actionUnitNames[k]) {
            EXPECT_NE(b.actionUnitNames[k], a.actionUnitNames[k]);
            EXPECT_STREQ(b.actionUnitNames[k], a.actionUnitNames[k]);
        } else {
            EXPECT_EQ(b.actionUnitNames[k], nullptr);
        }
    }
    for (int k = 0; k < 3 * a.meshVertexCount; ++k)
        EXPECT_EQ(b.meshVertices[k], a.meshVertices[k]);
    for (int k = 0; k < 2 * a.meshVertexCount; ++k) {
        EXPECT_EQ(b.meshVerticesProjected[k], a.meshVerticesProjected[k]);
        EXPECT_EQ(b.texCoords[k], a.texCoords[k]);
        EXPECT_EQ(b.texCoordsStatic[k], a.texCoordsStatic[k]);
    }
    for (int k = 0; k < 3 * a.meshTriangleCount; ++k)
        EXPECT_EQ(b.meshTriangles[k], a.meshTriangles[k]);
    EXPECT_EQ(b.points3D->getFPPos(3, 5)[2], 3.0f);
    EXPECT_TRUE(b.points2D->FPIsDefined(3, 6));
}

}  // namespace

TEST(FaceData, NewRecordHasInitialValues)
{
    FaceData fd;
    expectInitial(fd);
}

TEST(FaceData, ReinitFreesEverythingAndRestoresInitialValues)
{
    FaceData fresh;
    // reinit on a never-filled record, and a second reinit in a row, must both leave the initial
    // values.
    fresh.reinit();
    expectInitial(fresh);

    FaceData fd;
    fill(fd);
    fd.reinit();
    expectInitial(fd);
    fd.reinit();
    expectInitial(fd);

    // Filled again after a reinit, as the tracker does for new face models.
    fill(fd, 1, 5, 6, 3);
    EXPECT_EQ(fd.actionUnitCount, 5);
}

TEST(FaceData, CopyIsDeepAndSurvivesTheSource)
{
    auto source = std::make_unique<FaceData>();
    fill(*source);
    FaceData copy(*source);
    expectFilledCopy(*source, copy);

    // Changes to the source after copying must not reach the copy.
    source->shapeUnits[0] = 99.0f;
    source->actionUnitNames[0][0] = 'X';
    source->points2D->setFPPos(3, 6, 0.0f, 0.0f, 0.0f);
    EXPECT_EQ(copy.shapeUnits[0], 0.5f);
    EXPECT_STREQ(copy.actionUnitNames[0], "au_jaw_drop");
    EXPECT_EQ(copy.points2D->getFPPos(3, 6)[0], 0.4f);

    // Destroying the source checks that the copy depends on none of its memory; meshTriangles[4]
    // is 4 % 4 = 0.
    source.reset();
    EXPECT_EQ(copy.meshTriangles[4], 0);
    EXPECT_STREQ(copy.actionUnitNames[2], "au_lip_stretch");
}

TEST(FaceData, CopyOfEmptyOrPartialRecords)
{
    FaceData empty;
    FaceData emptyCopy(empty);
    expectInitial(emptyCopy);

    // Action units without names: arrays copied, names stay absent.
    FaceData noNames;
    // Action unit counts and values are set without a names array.
    noNames.actionUnitCount = 3;
    noNames.actionUnitUsed = new int[3]{1, 0, 1};
    noNames.actionUnits = new float[3]{0.1f, 0.2f, 0.3f};
    FaceData copy(noNames);
    ASSERT_NE(copy.actionUnits, nullptr);
    EXPECT_EQ(copy.actionUnits[2], 0.3f);
    EXPECT_EQ(copy.actionUnitUsed[1], 0);
    EXPECT_EQ(copy.actionUnitNames, nullptr);

    // Only points2D exists when no face model is loaded.
    FaceData pointsOnly;
    // Only points2D is set here, as when no face model is loaded.
    pointsOnly.points2D = new FDP();
    pointsOnly.points2D->setFPPos(2, 1, 0.5f, 0.5f, 0.0f);
    pointsOnly.arraysAllocated = true;
    FaceData copy2(pointsOnly);
    EXPECT_EQ(copy2.points3D, nullptr);
    EXPECT_EQ(copy2.points3DRelative, nullptr);
    ASSERT_NE(copy2.points2D, nullptr);
    EXPECT_TRUE(copy2.points2D->FPIsDefined(2, 1));
    EXPECT_EQ(copy2.meshVertices, nullptr);

    // A count whose array is absent copies as an absent array.
    FaceData countOnly;
    countOnly.meshVertexCount = 4;
    countOnly.meshVertices = new float[12]();
    FaceData copy3(countOnly);
    EXPECT_NE(copy3.meshVertices, nullptr);
    EXPECT_EQ(copy3.texCoordsStatic, nullptr);
    EXPECT_EQ(copy3.meshVertexCount, 4);
}

TEST(FaceData, NullNameEntriesCopyAsNullAndAreSkipped)
{
    FaceData fd;
    fill(fd);
    // Freed with delete[] to match newString before the entry is nulled.
    delete[] fd.actionUnitNames[1];
    fd.actionUnitNames[1] = nullptr;
    FaceData copy(fd);
    expectFilledCopy(fd, copy);
    EXPECT_EQ(copy.actionUnitNames[1], nullptr);
    EXPECT_STREQ(copy.actionUnitNames[2], "au_lip_stretch");
    // reinit must pass over the null name entry and still restore every initial value.
    copy.reinit();
    expectInitial(copy);
}

TEST(FaceData, SwapExchangesContentsWithoutCopying)
{
    FaceData a;
    fill(a);
    FaceData b;
    b.faceScale = 7;
    b.points2D = new FDP();
    float* const aUnits = a.shapeUnits;
    FDP* const aPoints = a.points2D;
    FDP* const bPoints = b.points2D;
    char** const aNames = a.actionUnitNames;

    // An unqualified call, so name lookup includes the record's own namespace. The pointers are
    // exchanged, not copied, and the scalar fields move as well.
    swap(a, b);
    EXPECT_EQ(b.shapeUnits, aUnits);
    EXPECT_EQ(b.points2D, aPoints);
    EXPECT_EQ(b.actionUnitNames, aNames);
    EXPECT_EQ(b.actionUnitCount, 3);
    EXPECT_EQ(b.screenSpaceGaze.frameIndex, 7);
    EXPECT_EQ(b.timeStamp, 1234567890123LL);
    EXPECT_EQ(a.points2D, bPoints);
    EXPECT_EQ(a.faceScale, 7);
    EXPECT_EQ(a.shapeUnits, nullptr);
    EXPECT_EQ(a.actionUnitCount, 0);
    EXPECT_EQ(a.screenSpaceGaze.x, 0.5f);
}

TEST(FaceData, AssignmentReplacesAndFreesOldContents)
{
    FaceData source;
    fill(source);
    FaceData target;
    fill(target, 5, 1, 2, 1);
    // The target already owns arrays of other sizes, which the assignment replaces.
    target = source;
    expectFilledCopy(source, target);

    FaceData& self = target;
    // Self-assignment through a reference must keep the contents intact.
    target = self;
    expectFilledCopy(source, target);

    // Assigning a fresh temporary resets the target to initial values.
    target = FaceData();
    expectInitial(target);
}

TEST(ScreenSpaceGaze, DefaultSampleIsZeroed)
{
    ScreenSpaceGazeData s;
    EXPECT_EQ(s.frameIndex, 0);
    EXPECT_EQ(s.x, 0.0f);
    EXPECT_EQ(s.y, 0.0f);
    EXPECT_EQ(s.valid, 0);
    // The virtual destructor lets subclasses such as CountedSample be deleted through a base
    // pointer, and the repository must not be copyable.
    static_assert(std::has_virtual_destructor<ScreenSpaceGazeData>::value, "deleted through base pointers");
    static_assert(!std::is_copy_constructible<ScreenSpaceGazeRepository>::value, "the repository is not copied");
    static_assert(!std::is_copy_assignable<ScreenSpaceGazeRepository>::value, "the repository is not copied");
}

namespace {

struct CountedSample : ScreenSpaceGazeData {
    // Frame index 3, with a counter bumped on each destruction so the test can see when the
    // repository deletes a sample.
    explicit CountedSample(int* deaths) : ScreenSpaceGazeData(3, 0.0f, 0.0f, 0), deaths(deaths) {}
    ~CountedSample() override { ++*deaths; }
    int* deaths;
};

}  // namespace

TEST(ScreenSpaceGaze, RepositoryKeepsInsertionOrder)
{
    ScreenSpaceGazeRepository repo;
    EXPECT_EQ(repo.GetCount(), 0);
    // An empty repository answers -1 for the first and last frame and null for any lookup.
    EXPECT_EQ(repo.GetFirst(), -1);
    EXPECT_EQ(repo.GetLast(), -1);
    EXPECT_EQ(repo.Get(0), nullptr);

    // Samples added by frame and coordinates are marked valid; a repeated frame index is appended
    // rather than merged.
    repo.Add(7, 0.2f, 0.3f);
    repo.Add(9, 0.4f, 0.5f);
    repo.Add(7, 0.8f, 0.9f);
    EXPECT_EQ(repo.GetCount(), 3);
    EXPECT_EQ(repo.GetFirst(), 7);
    EXPECT_EQ(repo.GetLast(), 7);
    const ScreenSpaceGazeData* s9 = repo.Get(9);
    ASSERT_NE(s9, nullptr);
    EXPECT_EQ(s9->x, 0.4f);
    EXPECT_EQ(s9->y, 0.5f);
    EXPECT_EQ(s9->valid, 1);
    ASSERT_NE(repo.Get(7), nullptr);
    // Lookup returns the earliest sample with the frame index, while GetLast reports the most
    // recently added one.
    EXPECT_EQ(repo.Get(7)->x, 0.2f);  // the earlier of equal frame indices
    EXPECT_EQ(repo.Get(8), nullptr);

    repo.Clear();
    EXPECT_EQ(repo.GetCount(), 0);
    EXPECT_EQ(repo.GetFirst(), -1);
}

TEST(ScreenSpaceGaze, RepositoryOwnsAddedSamples)
{
    int deaths = 0;
    {
        ScreenSpaceGazeRepository repo;
        repo.Add(new CountedSample(&deaths));
        // A null sample is ignored, so the count stays at 1.
        repo.Add(static_cast<ScreenSpaceGazeData*>(nullptr));
        EXPECT_EQ(repo.GetCount(), 1);
        EXPECT_EQ(repo.GetLast(), 3);
        repo.Clear();
        // Clear deletes the samples the repository owns.
        EXPECT_EQ(deaths, 1);
        repo.Add(new CountedSample(&deaths));
    }
    // The repository's destructor deletes the sample added after Clear.
    EXPECT_EQ(deaths, 2);
}
