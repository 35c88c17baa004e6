#pragma once
// Deformable 3D face model: a triangle mesh whose neutral shape is deformed by
// linear shape units and action units, posed by a rotation, a uniform scale and
// a translation, and projected by a pinhole camera.

#include <string>

#include <opencv2/core/core_c.h>

namespace OrlithSDK {

class FDP;
class OrlithSettings;

class Candide3Model;
void swap(Candide3Model& a, Candide3Model& b);

class Candide3Model {
public:
    // Which settings init() reads. Any other value loads the generic model.
    enum MODEL_TYPE {
        GENERIC_MODEL = 0,
        POSE_FITTING_MODEL = 1,
        AU_FITTING_MODEL = 2,
        MESH_FITTING_MODEL = 3
    };

    // Eye-closure estimates at or below this value mean a closed eye.
    static const float EYE_OPEN_THRESHOLD;

    Candide3Model();
    Candide3Model(const Candide3Model& other);
    Candide3Model& operator=(Candide3Model other);
    ~Candide3Model();
    friend void swap(Candide3Model& a, Candide3Model& b);

    // Loading.
    bool read_gSuAu_wfm(const std::string& fileName, const char* dir);
    bool init(const OrlithSettings* settings, const char* dir, MODEL_TYPE type);
    bool initReduced(const Candide3Model* full);
    void loadAuNames(const OrlithSettings* settings);
    // False when the pupils give no scale or the scaled shape or bases do not stay finite.
    bool scaleToEyeDistance();
    float getIPD() const { return ipd; }
    // Rescales the neutral shape and both bases to a new pupil distance. Refuses
    // (returns false, changes nothing) a distance that is not positive and finite.
    bool setIPD(float newIpd);

    // Geometry.
    void update();
    // Places the head from the pupils 3.5 and 3.6 of points (y from the top
    // edge), or resets the pose when points is null. Returns false and leaves the
    // pose unchanged when the pupils give no usable distance or aspect is unusable.
    bool reset_pose(const FDP* points, float aspect, float rotationY);
    void set_pose(const float* pose);
    void estimate_eye_rotations(const CvMat* pupils, const int* indices);
    float* getTexCoord(float aspect);
    float* getTexCoordStatic();
    void setFDPIndices(FDP* out) const;
    void calculateFDP(FDP* out, int width, int height, const CvMat* data, bool is3D) const;
    float calculateFittingError(const FDP* points, int width, int height, float norm) const;
    void calculatePose(float* rotationOut, float* translationOut, float* point71Out) const;
    void setFDPPointVisibility(const FDP* in, FDP& out) const;

    // R = Ry*Rx*Rz for rotation (x, y, z) in radians, row-major 3x3.
    static void rotationMatrix(const float* rotation, float R[9]);
    // out = base + basis * values (out may be base): the unit deformation of
    // a shape, as cvGEMM gives it.
    static void deform(const CvMat* basis, const CvMat* values, const CvMat* base, CvMat* out);
    // Model vertex of feature point g.i, or -1 when the point map gives none.
    int pointVertex(int g, int i) const;
    int actionUnitCount() const;
    int shapeUnitCount() const;

    // The record. Matrices are single-channel 32-bit float unless noted; a basis
    // (and everything sized by its unit count) is null when the file has no such
    // units.
    CvMat* baseShape;              // 3n x 1
    CvMat* referenceShape;         // 3n x 1, kept equal to baseShape
    CvMat* shapeUnitBasis;         // 3n x S
    CvMat* actionUnitBasis;        // 3n x A
    CvMat* faces;                  // 3t x 1 int
    CvMat* fileTexCoords;          // 2m x 1, null without a texture list
    CvMat* actionUnitUse;          // A x 1 int
    CvMat* shapeUnitUse;           // S x 1 int
    std::string* auNames;          // auNameCount names
    int auNameCount;
    float focalLength;
    float scale;
    float rotation[3];
    float translation[3];
    CvMat* shapeUnitValues;        // S x 1
    CvMat* actionUnitValues;       // A x 1
    CvMat* shape;                  // 3n x 1, deformed, model frame
    CvMat* vertices;               // 3n x 1, posed, camera space
    CvMat* projectedVertices;      // 2n x 1
    CvMat* texCoordBuffer;         // 2n x 1
    int vertexCount;
    FDP* pointMap;
    int processEyes;
    float eyeClosureEstimate[2];
    bool initialized;
    float ipd;
    CvMat* poseSensitivity;        // 6 x 1 or null
    CvMat* actionUnitSensitivity;  // A x 1 or null
    CvMat* shapeUnitSensitivity;   // S x 1 or null
    CvMat* rotationLimit;          // 6 x 1: min, max of x, y, z
    CvMat* translationLimit;       // 6 x 1
    CvMat* actionUnitLimit;        // 2A x 1: min, max per unit
    float eyeRotation[2];          // [0] vertical, [1] horizontal, radians

private:
    void releaseAll();
    bool checkPointMap() const;
    void zeroUnusedColumns();
    void createWorkMatrices();
    void setInitialPose();
};

// Scale factors of the fitting plane for a width x height image: the shorter
// image side spans -1 to 1, so a point at normalised (x, y) lies at
// ((1 - 2x) * ax, (1 - 2y) * ay).
void fittingPlaneAspect(int width, int height, float& ax, float& ay);

// Deletes the models of the pose, action-unit and mesh roles, each object once
// (roles may share one), and leaves the three slots null.
void deleteModelRoles(Candide3Model*& pose, Candide3Model*& au, Candide3Model*& mesh);

}  // namespace OrlithSDK
