#pragma once
// Per-face tracking result and screen-space gaze samples.

#include <cstdint>
#include <memory>
#include <vector>

namespace OrlithSDK {

class FDP;

// One screen-space gaze sample.
class ScreenSpaceGazeData {
public:
    ScreenSpaceGazeData() = default;
    ScreenSpaceGazeData(int frameIndex, float x, float y, int valid)
        : frameIndex(frameIndex), x(x), y(y), valid(valid) {}
    virtual ~ScreenSpaceGazeData() = default;

    ScreenSpaceGazeData(const ScreenSpaceGazeData&) = default;
    ScreenSpaceGazeData& operator=(const ScreenSpaceGazeData&) = default;

    int frameIndex = 0;
    float x = 0.0f;
    float y = 0.0f;
    int valid = 0;  // 1 when made by ScreenSpaceGazeRepository::Add
};

// Owning list of gaze samples in insertion order.
class ScreenSpaceGazeRepository {
public:
    ScreenSpaceGazeRepository() = default;
    ~ScreenSpaceGazeRepository();
    ScreenSpaceGazeRepository(const ScreenSpaceGazeRepository&) = delete;
    ScreenSpaceGazeRepository& operator=(const ScreenSpaceGazeRepository&) = delete;

    void Add(int frameIndex, float x, float y);
    // Takes ownership; a null sample is ignored.
    void Add(ScreenSpaceGazeData* sample);
    // First sample with that frame index, or null.
    ScreenSpaceGazeData* Get(int frameIndex) const;
    int GetCount() const;
    // Frame index of the first / last sample, -1 when empty.
    int GetFirst() const;
    int GetLast() const;
    void Clear();

private:
    std::vector<std::unique_ptr<ScreenSpaceGazeData>> m_samples;
};

// Tracking result of one face in one frame. The record owns every array,
// name string and feature-point set its pointers hold: arrays and strings are
// allocated with new[], the FDP sets with new.
class FaceData {
public:
    FaceData();
    FaceData(const FaceData& other);
    FaceData(FaceData&& other) noexcept;
    FaceData& operator=(FaceData other);
    ~FaceData();

    friend void swap(FaceData& a, FaceData& b) noexcept;

    // Frees everything owned and restores the initial values.
    void reinit();

    float trackingQuality;
    float frameRate;
    int64_t timeStamp;
    float headTranslation[3];
    float point71Position[3];
    float headRotation[3];
    float eyeGaze[2];      // [0] horizontal, [1] vertical, relative to the head
    float cameraGaze[3];
    float eyeClosure[2];   // eye of 3.5, eye of 3.6: 1 open, 0 closed
    float irisRadius[2];   // pixels, -1 not measured
    int shapeUnitCount;
    float* shapeUnits;
    int actionUnitCount;
    int* actionUnitUsed;
    float* actionUnits;
    char** actionUnitNames;
    FDP* points3D;
    FDP* points3DRelative;
    FDP* points2D;         // normalised, y from the bottom edge
    int meshVertexCount;
    float* meshVertices;            // 3 * meshVertexCount
    float* meshVerticesProjected;   // 2 * meshVertexCount
    int meshTriangleCount;
    int* meshTriangles;             // 3 * meshTriangleCount
    float* texCoords;               // 2 * meshVertexCount
    float* texCoordsStatic;         // 2 * meshVertexCount
    int faceScale;
    float cameraFocus;
    bool arraysAllocated;
    ScreenSpaceGazeData screenSpaceGaze;

private:
    void setInitialValues();
    void release();
};

void swap(FaceData& a, FaceData& b) noexcept;

}  // namespace OrlithSDK
