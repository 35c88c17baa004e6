#pragma once
// Fits one face model to the 2D feature points of a frame with an extended
// information filter over the model's pose and its shape or action units.

#include <map>
#include <utility>
#include <vector>

#include <opencv2/core/core_c.h>

namespace OrlithSDK {

class Candide3Model;
class ExtendedInformationFilter;
class FaceModelNoVel;
class FDP;

class EIFModelFitter {
public:
    // The fitting points are the points defined in points that the model maps
    // to a vertex; they stay fixed for the fitter's life.
    EIFModelFitter(Candide3Model* model, const FDP* points, int mode);
    ~EIFModelFitter();
    EIFModelFitter(const EIFModelFitter&) = delete;
    EIFModelFitter& operator=(const EIFModelFitter&) = delete;

    // (Re)builds filter and system model for mode: bit 1 pose, 2 shape units,
    // 4 action units. Asking again for the current mode keeps the filter.
    void InitInformFilter(int mode);
    void ResetInformFilterData();
    bool FitModelToFace(const FDP* points, int width, int height, const float* freezePose, int iterations);
    void GetImageFittFPs(const FDP* points, int width, int height);
    bool UpdateEIF(CvMat* observations, float dt);
    void ExtractInformFilterData(float* rotation, float* translation, CvMat* shapeValues, CvMat* actionValues,
                                 CvMat* state);
    void FreezePose(const float* pose);
    bool CheckBadStates();
    void SetContourFact(float f) { contourFactor = f; }
    void SetEifR();
    float getModelDistance(int g1, int i1, int g2, int i2) const;
    bool CalcInitTranslationsWithProfile(const FDP* points, float aspect);
    bool FitModelToFace(const FDP* points, FDP* second, int width, int height, const float* pose, bool setPose,
                        bool setPoseToo);

    int mode;
    bool filterReady = false;
    int iterations = 0;
    ExtendedInformationFilter* filter = nullptr;
    FaceModelNoVel* systemModel = nullptr;
    Candide3Model* model;
    int pointCount = 0;
    CvMat* observations = nullptr;       // 2c x 1; null without fitting points
    std::vector<float> basePositions;    // 3c
    std::vector<int> pointVertices;      // c
    std::map<std::pair<int, int>, int> pointSlots;
    bool profileView = false;
    float contourFactor = 2.0f;

private:
    void destroyFilter();
};

}  // namespace OrlithSDK
