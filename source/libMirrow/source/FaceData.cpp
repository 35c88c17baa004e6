/*
 * Owns one frame's face tracking result and a store of screen-space gaze samples. FaceData keeps
 * fixed-size pose and eye arrays inline, and heap arrays whose lengths come from its count fields.
 * Copy construction deep-copies every heap member, while move, assignment and swap only exchange
 * pointers. setInitialValues must run on raw memory before release, and release needs counts that
 * match the arrays it frees, so each constructor calls setInitialValues first.
 * ScreenSpaceGazeRepository owns its samples in insertion order and frees them on Clear or
 * destruction.
 */
#include "FaceData.h"

#include "FDP.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace OrlithSDK {

namespace {

// New copy of count values of src; null when there is nothing to copy.
template <typename T>
T* copyArray(const T* src, long long count)
{
    // A null source or a count of zero or less gives null, so empty members stay null rather than
    // pointing at zero-length arrays.
    if (!src || count <= 0)
        return nullptr;
    T* dst = new T[count];
    std::copy(src, src + count, dst);
    return dst;
}

char* copyString(const char* src)
{
    if (!src)
        return nullptr;
    // The +1 copies the terminating NUL, so a two-character string allocates 3 bytes.
    size_t n = std::strlen(src) + 1;
    char* dst = new char[n];
    std::memcpy(dst, src, n);
    return dst;
}

}  // namespace

// Gaze repository.

ScreenSpaceGazeRepository::~ScreenSpaceGazeRepository()
{
    Clear();
}

void ScreenSpaceGazeRepository::Add(int frameIndex, float x, float y)
{
    // The new sample has its valid flag set to 1 and is owned by the repository from here on.
    m_samples.emplace_back(new ScreenSpaceGazeData(frameIndex, x, y, 1));
}

void ScreenSpaceGazeRepository::Add(ScreenSpaceGazeData* sample)
{
    // Takes ownership of sample; null is ignored rather than stored.
    if (sample)
        m_samples.emplace_back(sample);
}

ScreenSpaceGazeData* ScreenSpaceGazeRepository::Get(int frameIndex) const
{
    // Linear scan that returns the first sample with that frame index. Duplicates are kept, so
    // later samples with the same index are never returned here.
    for (const auto& s : m_samples)
        if (s->frameIndex == frameIndex)
            return s.get();
    return nullptr;
}

int ScreenSpaceGazeRepository::GetCount() const
{
    return static_cast<int>(m_samples.size());
}

int ScreenSpaceGazeRepository::GetFirst() const
{
    // Gives the index of the first sample added, not the smallest index; an empty repository gives
    // -1.
    return m_samples.empty() ? -1 : m_samples.front()->frameIndex;
}

int ScreenSpaceGazeRepository::GetLast() const
{
    // Gives the index of the last sample added, or -1 when empty.
    return m_samples.empty() ? -1 : m_samples.back()->frameIndex;
}

void ScreenSpaceGazeRepository::Clear()
{
    m_samples.clear();
}

// Face data.

FaceData::FaceData()
{
    setInitialValues();
}

FaceData::FaceData(const FaceData& other)
{
    // Every pointer is null before the try block, so a throw part way through leaves release only
    // the members already copied.
    setInitialValues();
    trackingQuality = other.trackingQuality;
    frameRate = other.frameRate;
    timeStamp = other.timeStamp;
    std::copy(other.headTranslation, other.headTranslation + 3, headTranslation);
    std::copy(other.point71Position, other.point71Position + 3, point71Position);
    std::copy(other.headRotation, other.headRotation + 3, headRotation);
    std::copy(other.eyeGaze, other.eyeGaze + 2, eyeGaze);
    std::copy(other.cameraGaze, other.cameraGaze + 3, cameraGaze);
    std::copy(other.eyeClosure, other.eyeClosure + 2, eyeClosure);
    std::copy(other.irisRadius, other.irisRadius + 2, irisRadius);
    shapeUnitCount = other.shapeUnitCount;
    actionUnitCount = other.actionUnitCount;
    meshVertexCount = other.meshVertexCount;
    meshTriangleCount = other.meshTriangleCount;
    faceScale = other.faceScale;
    cameraFocus = other.cameraFocus;
    arraysAllocated = other.arraysAllocated;
    screenSpaceGaze = other.screenSpaceGaze;

    // Built up member by member; the destructor frees what was made if a
    // later allocation throws.
    try {
        // The count is widened to long long so that 3 * meshVertexCount cannot overflow int. For
        // example, 1000 vertices give 3000 position floats and 2000 each for the projected and
        // texture coordinate arrays.
        const long long vertices = meshVertexCount;
        shapeUnits = copyArray(other.shapeUnits, shapeUnitCount);
        actionUnitUsed = copyArray(other.actionUnitUsed, actionUnitCount);
        actionUnits = copyArray(other.actionUnits, actionUnitCount);
        meshVertices = copyArray(other.meshVertices, 3 * vertices);
        meshVerticesProjected = copyArray(other.meshVerticesProjected, 2 * vertices);
        texCoords = copyArray(other.texCoords, 2 * vertices);
        texCoordsStatic = copyArray(other.texCoordsStatic, 2 * vertices);
        meshTriangles = copyArray(other.meshTriangles, 3LL * meshTriangleCount);
        if (actionUnitCount > 0 && other.actionUnitNames) {
            // The array is value-initialised to nulls so release can delete every slot even if
            // copying a name throws midway; a null source name stays null.
            actionUnitNames = new char*[actionUnitCount]();
            for (int k = 0; k < actionUnitCount; ++k)
                actionUnitNames[k] = copyString(other.actionUnitNames[k]);
        }
        if (other.points3D)
            points3D = new FDP(*other.points3D);
        if (other.points3DRelative)
            points3DRelative = new FDP(*other.points3DRelative);
        if (other.points2D)
            points2D = new FDP(*other.points2D);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the partial copy is freed here
        // before rethrowing.
        release();
        throw;
    }
}

FaceData::FaceData(FaceData&& other) noexcept
{
    // Starts from the empty state and swaps, which leaves other with null pointers and zero counts
    // that its destructor frees without effect.
    setInitialValues();
    swap(*this, other);
}

// Copy-and-swap: the parameter is a copy or a move of the source, and the old contents go away
// when it is destroyed, so self-assignment works.
FaceData& FaceData::operator=(FaceData other)
{
    swap(*this, other);
    return *this;
}

FaceData::~FaceData()
{
    release();
}

void swap(FaceData& a, FaceData& b) noexcept
{
    using std::swap;
    // Exchanges every member without allocating. Fixed arrays swap element by element, and heap
    // arrays change owner only by pointer.
    swap(a.trackingQuality, b.trackingQuality);
    swap(a.frameRate, b.frameRate);
    swap(a.timeStamp, b.timeStamp);
    swap(a.headTranslation, b.headTranslation);
    swap(a.point71Position, b.point71Position);
    swap(a.headRotation, b.headRotation);
    swap(a.eyeGaze, b.eyeGaze);
    swap(a.cameraGaze, b.cameraGaze);
    swap(a.eyeClosure, b.eyeClosure);
    swap(a.irisRadius, b.irisRadius);
    swap(a.shapeUnitCount, b.shapeUnitCount);
    swap(a.shapeUnits, b.shapeUnits);
    swap(a.actionUnitCount, b.actionUnitCount);
    swap(a.actionUnitUsed, b.actionUnitUsed);
    swap(a.actionUnits, b.actionUnits);
    swap(a.actionUnitNames, b.actionUnitNames);
    swap(a.points3D, b.points3D);
    swap(a.points3DRelative, b.points3DRelative);
    swap(a.points2D, b.points2D);
    swap(a.meshVertexCount, b.meshVertexCount);
    swap(a.meshVertices, b.meshVertices);
    swap(a.meshVerticesProjected, b.meshVerticesProjected);
    swap(a.meshTriangleCount, b.meshTriangleCount);
    swap(a.meshTriangles, b.meshTriangles);
    swap(a.texCoords, b.texCoords);
    swap(a.texCoordsStatic, b.texCoordsStatic);
    swap(a.faceScale, b.faceScale);
    swap(a.cameraFocus, b.cameraFocus);
    swap(a.arraysAllocated, b.arraysAllocated);
    // screenSpaceGaze is swapped field by field.
    swap(a.screenSpaceGaze.frameIndex, b.screenSpaceGaze.frameIndex);
    swap(a.screenSpaceGaze.x, b.screenSpaceGaze.x);
    swap(a.screenSpaceGaze.y, b.screenSpaceGaze.y);
    swap(a.screenSpaceGaze.valid, b.screenSpaceGaze.valid);
}

void FaceData::reinit()
{
    // release on its own leaves the counts and scalars untouched. setInitialValues then resets
    // them so the counts match the null arrays.
    release();
    setInitialValues();
}

// Frees each owned member and nulls its pointer, so calling it twice is harmless; counts are left
// as they are.
void FaceData::release()
{
    delete[] shapeUnits;
    shapeUnits = nullptr;
    delete[] actionUnitUsed;
    actionUnitUsed = nullptr;
    delete[] actionUnits;
    actionUnits = nullptr;
    if (actionUnitNames) {
        // Names are freed using the current actionUnitCount, so that count must equal the length
        // the array was allocated with.
        for (int k = 0; k < actionUnitCount; ++k)
            delete[] actionUnitNames[k];
        delete[] actionUnitNames;
        actionUnitNames = nullptr;
    }
    delete points3D;
    points3D = nullptr;
    delete points3DRelative;
    points3DRelative = nullptr;
    delete points2D;
    points2D = nullptr;
    delete[] meshVertices;
    meshVertices = nullptr;
    delete[] meshVerticesProjected;
    meshVerticesProjected = nullptr;
    delete[] meshTriangles;
    meshTriangles = nullptr;
    delete[] texCoords;
    texCoords = nullptr;
    delete[] texCoordsStatic;
    texCoordsStatic = nullptr;
}

// Overwrites every pointer without freeing it, so it is only for fresh objects or for use after
// release.
void FaceData::setInitialValues()
{
    trackingQuality = 0.0f;
    frameRate = 0.0f;
    timeStamp = 0;
    for (int k = 0; k < 3; ++k) {
        headTranslation[k] = 0.0f;
        point71Position[k] = 0.0f;
        headRotation[k] = 0.0f;
        cameraGaze[k] = 0.0f;
    }
    eyeGaze[0] = eyeGaze[1] = 0.0f;
    // Eye closure starts at 1, iris radius at -1, and the screen gaze at 0.5, 0.5 with its valid
    // flag 0.
    eyeClosure[0] = eyeClosure[1] = 1.0f;
    irisRadius[0] = irisRadius[1] = -1.0f;
    shapeUnitCount = 0;
    shapeUnits = nullptr;
    actionUnitCount = 0;
    actionUnitUsed = nullptr;
    actionUnits = nullptr;
    actionUnitNames = nullptr;
    points3D = nullptr;
    points3DRelative = nullptr;
    points2D = nullptr;
    meshVertexCount = 0;
    meshVertices = nullptr;
    meshVerticesProjected = nullptr;
    meshTriangleCount = 0;
    meshTriangles = nullptr;
    texCoords = nullptr;
    texCoordsStatic = nullptr;
    faceScale = 0;
    cameraFocus = 0.0f;
    arraysAllocated = false;
    screenSpaceGaze.frameIndex = 0;
    screenSpaceGaze.x = 0.5f;
    screenSpaceGaze.y = 0.5f;
    screenSpaceGaze.valid = 0;
}

}  // namespace OrlithSDK
