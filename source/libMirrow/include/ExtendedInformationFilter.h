#pragma once
// Extended Kalman filter in information form over any SystemModel.

#include <opencv2/core/core_c.h>

#include "SystemModel.h"

namespace OrlithSDK {

class ExtendedInformationFilter {
public:
    ExtendedInformationFilter() = default;
    ExtendedInformationFilter(const ExtendedInformationFilter&) = delete;
    ExtendedInformationFilter& operator=(const ExtendedInformationFilter&) = delete;
    ~ExtendedInformationFilter();

    bool Create(SystemModel* model);
    bool Initialize(const CvMat* x0, const CvMat* Y0);
    // One update towards the observation z. The model's prediction always runs
    // with dt 0.
    bool Update(const CvMat* z, float dt);
    void Destroy();

    SystemModel* model = nullptr;  // not owned
    bool created = false;
    bool initialized = false;
    CvMat* x = nullptr;            // N x 1 state estimate
    CvMat* xPred = nullptr;        // N x 1
    CvMat* Y = nullptr;            // N x N information matrix
    CvMat* P = nullptr;            // N x N, its inverse
    CvMat* Ypred = nullptr;        // N x N
    CvMat* Qinv = nullptr;         // N x N
    CvMat* Rinv = nullptr;         // M x M
    CvMat* F = nullptr;            // N x N
    CvMat* h = nullptr;            // M x 1 predicted observation
    CvMat* innovation = nullptr;   // M x 1
    CvMat* H = nullptr;            // M x N
    CvMat* HtRinv = nullptr;       // N x M
    CvMat* K = nullptr;            // N x M
};

}  // namespace OrlithSDK
