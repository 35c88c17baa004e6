// Extended information filter: one regularised Gauss-Newton step per update.

#include "ExtendedInformationFilter.h"

namespace OrlithSDK {

namespace {

// Releases the matrix and nulls the pointer, so a second call or a null matrix does nothing more.
void release(CvMat*& m) {
    if (m) cvReleaseMat(&m);
    m = nullptr;
}

CvMat* zeros(int rows, int cols) {
    CvMat* m = cvCreateMat(rows, cols, CV_32FC1);
    cvSetZero(m);
    return m;
}

// Accepts only single-channel float matrices of exactly the given size; null fails.
bool isMatrix(const CvMat* m, int rows, int cols) {
    return m && CV_MAT_TYPE(m->type) == CV_32FC1 && m->rows == rows && m->cols == cols;
}

// HtRinv = H' Rinv. The face models' observation noise is diagonal: then each
// element is one product (the same value the full product gives).
void transposeTimes(const CvMat* H, const CvMat* Rinv, CvMat* HtRinv) {
    // H is M by N, Rinv is M by M and HtRinv is N by M. Any nonzero off-diagonal element in Rinv
    // falls back to the full product; otherwise element (i, j) is H(j, i) times Rinv(j, j).
    const int M = H->rows, N = H->cols;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < M; ++j)
            if (i != j && CV_MAT_ELEM(*Rinv, float, i, j) != 0.0f) {
                cvGEMM(H, Rinv, 1.0, nullptr, 0.0, HtRinv, CV_GEMM_A_T);
                return;
            }
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < M; ++j)
            CV_MAT_ELEM(*HtRinv, float, i, j) = CV_MAT_ELEM(*H, float, j, i) * CV_MAT_ELEM(*Rinv, float, j, j);
}

}  // namespace

ExtendedInformationFilter::~ExtendedInformationFilter() { Destroy(); }

void ExtendedInformationFilter::Destroy() {
    // Every buffer is released and nulled, so Destroy can run again from Create or from the
    // destructor.
    for (CvMat** m : {&x, &xPred, &Y, &P, &Ypred, &Qinv, &Rinv, &F, &h, &innovation, &H, &HtRinv, &K}) release(*m);
    created = initialized = false;
}

bool ExtendedInformationFilter::Create(SystemModel* newModel) {
    // A second Create drops the previous buffers and state before it checks the new model; a
    // failure leaves the filter uncreated.
    Destroy();
    if (!newModel || !newModel->IsCreated()) return false;
    const int N = newModel->GetNumberOfStates(), M = newModel->GetNumberOfObservations();
    if (N <= 0 || M <= 0) return false;
    model = newModel;
    x = zeros(N, 1);
    xPred = zeros(N, 1);
    Y = zeros(N, N);
    P = zeros(N, N);
    Ypred = zeros(N, N);
    Qinv = zeros(N, N);
    Rinv = zeros(M, M);
    F = zeros(N, N);
    h = zeros(M, 1);
    innovation = zeros(M, 1);
    H = zeros(M, N);
    HtRinv = zeros(N, M);
    K = zeros(N, M);
    created = true;
    return true;
}

bool ExtendedInformationFilter::Initialize(const CvMat* x0, const CvMat* Y0) {
    if (!created) return false;
    const int N = x->rows;
    // x0 must be N by 1 and Y0 N by N, both float; Y0 also seeds Ypred.
    if (!isMatrix(x0, N, 1) || !isMatrix(Y0, N, N)) return false;
    cvCopy(x0, x);
    cvCopy(Y0, Y);
    cvCopy(Y0, Ypred);
    initialized = true;
    return true;
}

// The second argument is ignored, and every model call gets time 0; z must be M by 1.
bool ExtendedInformationFilter::Update(const CvMat* z, float) {
    if (!created || !initialized || !isMatrix(z, h->rows, 1)) return false;
    if (!model->ProcessNoiseInv(Qinv) || !model->ObservationNoiseInv(Rinv)) return false;
    if (!model->PredictState(xPred, x, 0.0f) || !model->ProcessJacobian(F, xPred, 0.0f)) return false;
    // Each update starts from the process-noise prior; only the state carries over.
    cvCopy(Qinv, Ypred);
    if (!model->ObservationJacobianAndObserve(H, h, xPred)) return false;

    transposeTimes(H, Rinv, HtRinv);
    // Y = H' Rinv H + Ypred gives the posterior information. Then P is the inverse of Y, K = P H'
    // Rinv, and x = xPred + K (z - h).
    cvGEMM(HtRinv, H, 1.0, Ypred, 1.0, Y);
    cvInvert(Y, P, CV_LU);
    cvGEMM(P, HtRinv, 1.0, nullptr, 0.0, K);
    // cvScaleAdd computes -1 times h plus z, which is the innovation z - h.
    cvScaleAdd(h, cvRealScalar(-1.0), z, innovation);
    cvGEMM(K, innovation, 1.0, xPred, 1.0, x);
    return true;
}

}  // namespace OrlithSDK
