/*
 * Refines the pupil points of a face's feature points with a neural network run on square eye
 * crops. refine chooses which eyes to crop from the head yaw. getResizedEyeImage cuts a square
 * around the two eye corners and shrinks it to the network input size. refineSingleEye runs the
 * crop through the runner and writes the returned pupil, held inside the eye outline, back into
 * group 3 of the points. An eye that cannot be cropped, or that gets no finite answer, instead
 * gets a radius from its corner distance through setAverageIrisRadius. The constructor creates the
 * runner from the model and the destructor deletes it.
 */
#include "PupilRefiner.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "Common.h"
#include "Oruna/ForwardParams.h"
#include "Oruna/INNModel.h"
#include "Oruna/INNRunner.h"

namespace OrlithSDK {

namespace {

// Indices, within feature-point group 3, of one eye's pupil, its two corners and its two lid
// points.
struct EyePoints {
    int pupil;
    int corner1, corner2;
    int lid1, lid2;
};

// Entry 0 serves EYE_TYPE_0 and entry 1 the other eye; refine crops EYE_TYPE_0 from corners 12 and
// 8 and EYE_TYPE_1 from corners 11 and 7, the same corners listed here.
const EyePoints kEyes[2] = {
    {6, 12, 8, 14, 10},
    {5, 11, 7, 13, 9},
};

// Values of this size are far beyond any image; rounding them to int is not.
const double kCoordinateLimit = 1e9;

// True when v can go through lrint and the int cast without NaN, infinity or overflow.
bool roundable(double v) { return std::isfinite(v) && std::fabs(v) < kCoordinateLimit; }

}  // namespace

// With no model, or a first output too small for three values, the constructor returns before
// creating a runner; ready is set only once the model is loaded and the runner reports it is
// initialised.
PupilRefiner::PupilRefiner(ONN::INNModel* m) : model(m)
{
    if (!model)
        return;
    // The pupil is read from the first three values of the first output.
    if (!Common::firstOutputHolds(model, 3))
        return;
    runner = model->CreateRunner();
    ready = model->IsLoaded() && runner && runner->IsInitialized();
}

PupilRefiner::~PupilRefiner() { delete runner; }

void PupilRefiner::refine(IplImage* image, FDP* points, float yaw)
{
    if (!image || !points)
        return;
    CvRect rect0 = cvRect(0, 0, 0, 0);
    CvRect rect1 = cvRect(0, 0, 0, 0);
    IplImage* eye0 = nullptr;
    IplImage* eye1 = nullptr;
    // Eye 0 is cropped only for yaw in (-60, 40) and eye 1 only for yaw in (-40, 60), so both are
    // cropped between -40 and 40; at yaw 50 only eye 1 is cropped.
    if (yaw > -60.0f && yaw < 40.0f)
        eye0 = getResizedEyeImage(image, points->getFP(3, 12), points->getFP(3, 8), rect0);
    if (yaw > -40.0f && yaw < 60.0f)
        eye1 = getResizedEyeImage(image, points->getFP(3, 11), points->getFP(3, 7), rect1);

    // Each crop is released once used; an eye without a crop keeps its pupil position and gets
    // only the fallback radius.
    if (eye0) {
        refineSingleEye(image, eye0, rect0, points, runner, EYE_TYPE_0);
        cvReleaseImage(&eye0);
    } else {
        setAverageIrisRadius(points, EYE_TYPE_0);
    }
    if (eye1) {
        refineSingleEye(image, eye1, rect1, points, runner, EYE_TYPE_1);
        cvReleaseImage(&eye1);
    } else {
        setAverageIrisRadius(points, EYE_TYPE_1);
    }
}

// Returns a new kInputSide by kInputSide 8-bit image, or null; rect is written only on success,
// with the crop in full-image pixels.
IplImage* PupilRefiner::getResizedEyeImage(IplImage* image, FeaturePoint corner1, FeaturePoint corner2, CvRect& rect)
{
    if (!image || image->depth != IPL_DEPTH_8U || image->nChannels != 1 || image->width <= 0 || image->height <= 0)
        return nullptr;
    const int W = image->width;
    const int H = image->height;
    // Corner positions are fractions of the image size and are scaled here to pixels.
    const double ax = double(W) * corner1.pos[0], ay = double(H) * corner1.pos[1];
    const double bx = double(W) * corner2.pos[0], by = double(H) * corner2.pos[1];
    // The square's side is 1.25 times the corner distance, centred on their midpoint: corners at
    // (100, 50) and (140, 50) give side 50, left 95, top 25.
    const double side = 1.25 * std::hypot(ax - bx, ay - by);
    const double left = (ax + bx) / 2.0 - side / 2.0;
    const double top = (ay + by) / 2.0 - side / 2.0;
    if (!roundable(side) || !roundable(left) || !roundable(top))
        return nullptr;
    CvRect r = cvRect(int(std::lrint(left)), int(std::lrint(top)), int(std::lrint(side)), int(std::lrint(side)));
    if (r.width > W || r.height > H)
        return nullptr;

    const double maxShift = 0.3 * side;
    // A square that starts off the image is pushed back in, but by at most 30% of its side: with
    // side 50, maxShift is 15, so x = -10 moves to 0 while x = -20 rejects the crop.
    if (r.x < 0 || r.y < 0) {
        const int dx = -std::min(r.x, 0);
        const int dy = -std::min(r.y, 0);
        if (dx > maxShift || dy > maxShift)
            return nullptr;
        r.x += dx;
        r.y += dy;
    }
    // ex and ey count the pixels past the right or bottom edge; a square that ends exactly on the
    // edge gives zero and is not moved.
    if (r.x + r.width >= W || r.y + r.height >= H) {
        const int ex = std::max(r.x + r.width - W, 0);
        const int ey = std::max(r.y + r.height - H, 0);
        if (ex > maxShift || ey > maxShift)
            return nullptr;
        r.x -= ex;
        r.y -= ey;
    }
    // Crops of 7 pixels or fewer on a side are rejected.
    if (r.width <= 7 || r.height <= 7)
        return nullptr;
    rect = r;

    IplImage* resized = cvCreateImage(cvSize(kInputSide, kInputSide), IPL_DEPTH_8U, 1);
    cv::Mat out = cv::cvarrToMat(resized);
    // The whole image, whatever region of interest it carries.
    const cv::Mat whole(H, W, CV_8UC1, image->imageData, size_t(image->widthStep));
    const cv::Mat crop = whole(cv::Rect(r.x, r.y, r.width, r.height)).clone();
    cv::resize(crop, out, out.size(), 0, 0, cv::INTER_AREA);
    return resized;
}

// rect is the crop that getResizedEyeImage returned, in full-image pixels.
void PupilRefiner::refineSingleEye(IplImage* image, IplImage* eyeImage, CvRect& rect, FDP* points,
                                   ONN::INNRunner* runner, EyeType eye)
{
    if (!points)
        return;
    const float* out = nullptr;
    if (image && eyeImage && runner) {
        // The eye crop is passed as one 8-bit channel in interleaved layout.
        ONN::ForwardParams<unsigned char> input(reinterpret_cast<unsigned char*>(eyeImage->imageData),
                                                eyeImage->width, eyeImage->height, eyeImage->nChannels,
                                                ONN::ImageUtils::INTERLEAVED);
        out = static_cast<const float*>(runner->Forward(input));
    }
    // No answer, or one that is not a position: the eye is left as one that
    // could not be cropped.
    if (!out || !std::isfinite(out[0]) || !std::isfinite(out[1]) || !std::isfinite(out[2])) {
        setAverageIrisRadius(points, eye);
        return;
    }
    const EyePoints& e = kEyes[eye == EYE_TYPE_0 ? 0 : 1];
    const float W = float(image->width);
    const float H = float(image->height);
    // out[0] and out[1] are the pupil as fractions of the crop, mapped back to image pixels;
    // out[2] is a radius as a fraction of the crop width, turned into a fraction of the image
    // width. With rect.x 95, width 50 and out[0] 0.5, px is 120.
    float px = out[0] * float(rect.width) + float(rect.x);
    float py = out[1] * float(rect.height) + float(rect.y);
    const float radius = float(rect.width) * out[2] / W;

    // The box around both corners and both lids, widened by 10% of its size on each side, bounds
    // the pupil: x from 100 to 140 gives a margin of 4, so px is held in [96, 144].
    const int outline[4] = {e.corner1, e.corner2, e.lid1, e.lid2};
    float minX = W * points->getFPPos(3, outline[0])[0], maxX = minX;
    float minY = H * points->getFPPos(3, outline[0])[1], maxY = minY;
    for (int k = 1; k < 4; ++k) {
        const float* p = points->getFPPos(3, outline[k]);
        minX = std::min(minX, W * p[0]);
        maxX = std::max(maxX, W * p[0]);
        minY = std::min(minY, H * p[1]);
        maxY = std::max(maxY, H * p[1]);
    }
    const float marginX = 0.1f * (maxX - minX);
    const float marginY = 0.1f * (maxY - minY);
    px = std::min(std::max(px, minX - marginX), maxX + marginX);
    py = std::min(std::max(py, minY - marginY), maxY + marginY);
    // The pupil is stored back as fractions of the image size along with the new radius.
    points->setFPPos(3, e.pupil, px / W, py / H, radius);
}

// Keeps the pupil position and sets its radius to one fifth of the corner distance in normalised
// coordinates: corners at x 0.4 and 0.5 give 0.02.
void PupilRefiner::setAverageIrisRadius(FDP* points, EyeType eye)
{
    if (!points)
        return;
    const EyePoints& e = kEyes[eye == EYE_TYPE_0 ? 0 : 1];
    const float* a = points->getFPPos(3, e.corner1);
    const float* b = points->getFPPos(3, e.corner2);
    const float radius = std::hypot(a[0] - b[0], a[1] - b[1]) / 5.0f;
    const float* p = points->getFPPos(3, e.pupil);
    points->setFPPos(3, e.pupil, p[0], p[1], radius);
}

}  // namespace OrlithSDK
