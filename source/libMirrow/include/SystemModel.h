#pragma once
// State-space models for the extended information filter, and the face model
// whose state is the head pose and the shape- or action-unit values.

#include <opencv2/core/core_c.h>

namespace OrlithSDK {

class SystemModel {
public:
    virtual ~SystemModel() {}
    virtual bool IsCreated() = 0;
    virtual int GetNumberOfStates() = 0;
    virtual bool PredictState(CvMat* xOut, CvMat* xIn, float dt) = 0;
    virtual bool ProcessJacobian(CvMat* F, CvMat* x, float dt) = 0;
    virtual bool ProcessNoise(CvMat* Q) = 0;
    virtual bool ProcessNoiseInv(CvMat* Qinv) = 0;
    virtual int GetNumberOfObservations() = 0;
    virtual bool Observe(CvMat* z, CvMat* x) = 0;
    virtual bool ObservationJacobianAndObserve(CvMat* H, CvMat* z, CvMat* x) = 0;
    virtual bool ObservationNoise(CvMat* R) = 0;
    virtual bool ObservationNoiseInv(CvMat* Rinv) = 0;
};

class FaceModel : public SystemModel {
public:
    // State selection bits.
    enum { POSE = 1, SHAPE_UNITS = 2, ACTION_UNITS = 4 };

    bool IsCreated() override { return created; }
    int GetNumberOfStates() override { return stateCount; }
    int GetNumberOfObservations() override { return observationCount; }

    virtual bool Create(unsigned A, unsigned S, unsigned vertexCount, unsigned pointCount, float focalLength,
                        float scale, const float* actionLimits, int flags) = 0;
    virtual bool SetInitialState(const float* rotation, const float* translation, const CvMat* shapeValues,
                                 const CvMat* actionValues, CvMat* x) = 0;
    virtual bool SetNoiseCovariance(const CvMat* poseNoise, const CvMat* shapeNoise, const CvMat* actionNoise) = 0;
    virtual bool ExtractData(float* rotation, float* translation, CvMat* shapeValues, CvMat* actionValues,
                             CvMat* x) = 0;
    virtual void Destroy() = 0;
    ~FaceModel() override {}

    bool created = false;
    int stateCount = 0;
    int observationCount = 0;
};

// Face model without velocity states: the state is [rotation x, y, z,
// translation x, y, z] (with POSE), then the shape-unit states (with
// SHAPE_UNITS), then the action-unit states (with ACTION_UNITS). A unit state
// u stands for the value m + h * tanh(u), h and m from the unit's range. The
// observation is the projection of the fitting points, X and Y per point.
//
// Unit matrices of a model without such units (A or S of 0) stay null.
class FaceModelNoVel : public FaceModel {
public:
    FaceModelNoVel() = default;
    FaceModelNoVel(const FaceModelNoVel&) = delete;
    FaceModelNoVel& operator=(const FaceModelNoVel&) = delete;
    ~FaceModelNoVel() override;

    bool PredictState(CvMat* xOut, CvMat* xIn, float dt) override;
    bool ProcessJacobian(CvMat* F, CvMat* x, float dt) override;
    bool ProcessNoise(CvMat* Q) override;
    bool ProcessNoiseInv(CvMat* Qinv) override;
    bool Observe(CvMat* z, CvMat* x) override;
    bool ObservationJacobianAndObserve(CvMat* H, CvMat* z, CvMat* x) override;
    bool ObservationNoise(CvMat* R) override;
    bool ObservationNoiseInv(CvMat* Rinv) override;

    bool Create(unsigned A, unsigned S, unsigned vertexCount, unsigned pointCount, float focalLength, float scale,
                const float* actionLimits, int flags) override;
    bool SetInitialState(const float* rotation, const float* translation, const CvMat* shapeValues,
                         const CvMat* actionValues, CvMat* x) override;
    bool SetNoiseCovariance(const CvMat* poseNoise, const CvMat* shapeNoise, const CvMat* actionNoise) override;
    bool ExtractData(float* rotation, float* translation, CvMat* shapeValues, CvMat* actionValues,
                     CvMat* x) override;
    void Destroy() override;

    int flags = 0;
    int shapeOffset = 0;
    int actionOffset = 0;
    int vertexCount = 0;
    CvMat* basePositions = nullptr;     // 3c x 1
    int pointCount = 0;
    CvMat* actionBasis = nullptr;       // 3c x A
    CvMat* actionValues = nullptr;      // A x 1
    CvMat* actionMask = nullptr;        // A x 1 int
    int actionCount = 0;
    CvMat* actionRange = nullptr;       // 2A x 1: half-width, centre
    CvMat* shapeBasis = nullptr;        // 3c x S
    CvMat* shapeValues = nullptr;       // S x 1
    CvMat* shapeMask = nullptr;         // S x 1 int
    int shapeCount = 0;
    CvMat* shapeRange = nullptr;        // 2S x 1
    float focalLength = 0.0f;
    float scale = 1.0f;
    CvMat* processNoise = nullptr;      // N x 1
    CvMat* observationNoise = nullptr;  // M x 1
    CvMat* shapedPositions = nullptr;   // 3c x 1
    CvMat* deformedPositions = nullptr; // 3c x 1
    CvMat* cameraPositions = nullptr;   // 3c x 1

private:
    void computeCameraPositions(CvMat* z, CvMat* x, float R[9]);
};

}  // namespace OrlithSDK
