// Two-stage deep landmark alignment of one face.

#include "DeepAlignmentRuntime.h"

#include "AlignmentUtils.h"
#include "ConnectionLayer.h"
#include "DeepAlignmentData.h"
#include "FDP.h"
#include "Oruna/ForwardParams.h"
#include "Oruna/INNRunner.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace OrlithSDK {

namespace {

bool isGrey8(const IplImage* image)
{
    return image && image->imageData && image->width > 0 && image->height > 0 && image->depth == IPL_DEPTH_8U &&
           image->nChannels == 1;
}

// Axis-aligned bounding box of a two-column shape.
struct Extent {
    float minX, maxX, minY, maxY;
};

Extent extentOf(const cv::Mat& shape)
{
    double minX, maxX, minY, maxY;
    cv::minMaxLoc(shape.col(0), &minX, &maxX);
    cv::minMaxLoc(shape.col(1), &minY, &maxY);
    return {static_cast<float>(minX), static_cast<float>(maxX), static_cast<float>(minY), static_cast<float>(maxY)};
}

}  // namespace

// Runners are created only from loaded data. m_ready needs an initialised stage-1 runner, plus a
// stage-2 runner when refinement is on. The connection layer uses a shape scale of 2 and the
// data's image pointers, so the data must outlive this runtime.
DeepAlignmentRuntime::DeepAlignmentRuntime(DeepAlignmentData* data) : m_data(data)
{
    if (!data)
        return;
    // No runners on networks the data refused.
    if (data->m_loaded) {
        m_stage1Runner = data->getRunner(DAN_STAGE1);
        m_ready = m_stage1Runner && m_stage1Runner->IsInitialized();
        if (data->m_useRefinementStage) {
            m_stage2Runner = data->getRunner(DAN_STAGE2);
            m_ready = m_ready && m_stage2Runner && m_stage2Runner->IsInitialized();
        }
    }
    m_connectionLayer =
        new ConnectionLayer(data->m_imageSize, data->m_patchSize, 2.0f, data->m_meanImage, data->m_stdDevImage);
}

DeepAlignmentRuntime::~DeepAlignmentRuntime() { delete m_connectionLayer; }

// Converts the frame to float, warps the box region into a size x size crop and normalises it.
// Stage 1 outputs are added to the initial shape in crop pixels; the optional stage 2 refines the
// points in a second crop. The points are then mapped back to frame pixels. points, yaw and
// m_previousRoll are written only on success.
bool DeepAlignmentRuntime::findLandmarkPoints(IplImage* image, CvRect box, FDP* points, float& yaw)
{
    if (!m_ready || !m_data || !m_connectionLayer || !points || !isGrey8(image) || !m_data->m_initShape ||
        box.width <= 0 || box.height <= 0)
        return false;
    const int n = m_data->m_numLandmarks;
    const int size = m_data->m_imageSize;
    const cv::Mat init = cv::cvarrToMat(m_data->m_initShape);
    if (n <= 0 || init.rows != n || init.cols != 2 || init.type() != CV_32FC1)
        return false;

    const cv::Mat grey = cv::cvarrToMat(image);
    cv::Mat frame;
    grey.convertTo(frame, CV_32F);

    cv::Mat transform(2, 3, CV_32FC1);
    CvMat transformHeader = cvMat(transform);
    if (!firstCropTransform(m_data->m_initShape, box, m_usePreviousRoll, m_previousRoll, size, &transformHeader))
        return false;

    cv::Mat crop, normalised(size, size, CV_32FC1);
    cv::warpAffine(frame, crop, transform, cv::Size(size, size), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
    IplImage cropImage = cvIplImage(crop), normalisedImage = cvIplImage(normalised);
    if (!m_connectionLayer->normalizeImage(&cropImage, &normalisedImage))
        return false;

    // Stage 1: offsets in 1/32 crop pixel from the initial shape, then n
    // confidences and the yaw. The output stays valid while stage 2 runs on
    // its own runner.
    const float* stage1 = static_cast<const float*>(m_stage1Runner->Forward(
        ONN::ForwardParams<float>(normalised.ptr<float>(), size, size, 1, ONN::ImageUtils::INTERLEAVED)));
    if (!stage1)
        return false;
    cv::Mat found(n, 2, CV_32FC1);
    for (int i = 0; i < n; ++i) {
        // Example: an output of 0.5 with an initial x of 40 gives 0.5·32 + 40 = 56.
        found.at<float>(i, 0) = stage1[2 * i] * 32.0f + init.at<float>(i, 0);
        found.at<float>(i, 1) = stage1[2 * i + 1] * 32.0f + init.at<float>(i, 1);
    }
    // Maps an output in [0, 1] to [-90, 90] degrees; 0.5 gives 0.
    const float yawDegrees = stage1[3 * n] * 180.0f - 90.0f;
    CvMat foundHeader = cvMat(found);

    if (m_data->m_useRefinementStage) {
        if (!m_stage2Runner)
            return false;
        cv::Mat merged(size, size, CV_32FC2);
        IplImage frameImage = cvIplImage(frame), mergedImage = cvIplImage(merged);
        // After connect, found holds second-crop coordinates and the transform maps frame to
        // second crop, so the single inversion below fits both branches.
        if (!m_connectionLayer->connect(&frameImage, m_data->m_initShape, &foundHeader, &transformHeader,
                                        &mergedImage))
            return false;
        const float* stage2 = static_cast<const float*>(m_stage2Runner->Forward(
            ONN::ForwardParams<float>(merged.ptr<float>(), size, size, 2, ONN::ImageUtils::INTERLEAVED)));
        if (!stage2)
            return false;
        for (int i = 0; i < n; ++i) {
            found.at<float>(i, 0) += stage2[2 * i];
            found.at<float>(i, 1) += stage2[2 * i + 1];
        }
    }

    // Inverts in place, taking points from crop pixels back to frame pixels.
    if (!ConnectionLayer::doLandmarkTransform(&foundHeader, &foundHeader, &transformHeader, true) ||
        !cv::checkRange(found) || !std::isfinite(yawDegrees))
        return false;

    // The n confidences follow the 2n offsets in the stage-1 output.
    oqMatToFDP(&foundHeader, points, image, stage1 + 2 * n);
    yaw = yawDegrees;
    const float roll = AlignmentUtils::calculateAlignmentAngle(points, grey.cols, grey.rows);
    // A non-finite roll becomes 0, so the next first crop adds no rotation.
    m_previousRoll = std::isfinite(roll) ? roll : 0.0f;
    return true;
}

// Scales the initial shape by the mean of the box-to-shape width and height ratios, centres it on
// the box, and fits the similarity that maps this fitted shape onto the initial shape, from frame
// to crop pixels. Example: a shape spanning 60 x 80 in a 120 x 160 box gives scale (2 + 2)/2 = 2.
bool DeepAlignmentRuntime::firstCropTransform(const CvMat* initShape, CvRect box, bool usePreviousRoll,
                                              float previousRoll, int size, CvMat* transform)
{
    if (!initShape || !transform || initShape->rows < 1 || initShape->cols != 2 ||
        CV_MAT_TYPE(initShape->type) != CV_32FC1 || transform->rows != 2 || transform->cols != 3 ||
        CV_MAT_TYPE(transform->type) != CV_32FC1)
        return false;
    const cv::Mat init = cv::cvarrToMat(initShape);

    // The initial shape scaled to the box and centred on it.
    const Extent e = extentOf(init);
    const float spanX = e.maxX - e.minX, spanY = e.maxY - e.minY;
    if (!(spanX > 0.0f) || !(spanY > 0.0f))
        return false;
    const float scale =
        (static_cast<float>(box.width) / spanX + static_cast<float>(box.height) / spanY) * 0.5f;
    cv::Mat fitted = init * scale;
    const Extent f = extentOf(fitted);
    const float centreX = f.minX + (f.maxX - f.minX) * 0.5f;
    const float centreY = f.minY + (f.maxY - f.minY) * 0.5f;
    fitted.col(0) += static_cast<float>(box.x) + static_cast<float>(box.width) * 0.5f - centreX;
    fitted.col(1) += static_cast<float>(box.y) + static_cast<float>(box.height) * 0.5f - centreY;

    // Frame pixels to crop pixels.
    CvMat fittedHeader = cvMat(fitted);
    if (!ConnectionLayer::doTransformEstimation(&fittedHeader, initShape, transform))
        return false;

    // Composes a rotation about the crop centre (c, c), which maps onto itself; for example size
    // 112 gives c = 56. The rotation is applied only for a previous roll above 5 degrees.
    if (usePreviousRoll && std::fabs(previousRoll) > 5.0f) {
        const float a = previousRoll * 3.1415927f / 180.0f;
        const float c = static_cast<float>(size) / 2.0f;
        const float cosA = std::cos(a), sinA = std::sin(a);
        cv::Mat rotation = (cv::Mat_<float>(2, 3) << cosA, sinA, c * (1.0f - cosA - sinA), -sinA, cosA,
                            c * (1.0f + sinA - cosA));
        CvMat rotationHeader = cvMat(rotation);
        if (!ConnectionLayer::combineTransformations(&rotationHeader, transform, transform))
            return false;
    }
    return cv::checkRange(cv::cvarrToMat(transform));
}

// Stores each position as a fraction of the frame width and height, with z = -1, sets its
// confidence and marks it detected. Only the shorter of the position rows and the landmark list is
// written.
void DeepAlignmentRuntime::oqMatToFDP(const CvMat* positions, FDP* points, const IplImage* image,
                                      const float* confidences) const
{
    if (!positions || !points || !image || !confidences || !m_data)
        return;
    const CvSize frameSize = cvGetSize(image);
    const float w = static_cast<float>(frameSize.width), h = static_cast<float>(frameSize.height);
    const int n = std::min<int>(positions->rows, static_cast<int>(m_data->m_landmarkGroups.size()));
    for (int i = 0; i < n; ++i) {
        const int g = m_data->m_landmarkGroups[static_cast<size_t>(i)];
        const int j = m_data->m_landmarkIndices[static_cast<size_t>(i)];
        points->setFPPos(g, j, CV_MAT_ELEM(*positions, float, i, 0) / w, CV_MAT_ELEM(*positions, float, i, 1) / h,
                         -1.0f);
        points->setFPQuality(g, j, confidences[i]);
        points->getFP(g, j).detected = 1;
    }
}

}  // namespace OrlithSDK
