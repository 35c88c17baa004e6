/*
 * Builds training inputs for two small networks from labelled samples. One input is a 32x32
 * equalised crop of a randomly jittered face box, paired with its pose class. The other is an eye
 * crop paired with pupil position and iris radius as fractions of the crop. Each sample, and its
 * mirror when enabled, is handled by one parallelFor call that writes only its own per-sample
 * list. The lists are joined in sample order, so output order never depends on thread timing.
 * Random streams are seeded from the seed, a per-generator constant, the sample index and the
 * variant, so runs repeat.
 */
#include "trainers/NetworkInputs.h"

#include <cmath>

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include "AlignmentUtils.h"
#include "Common.h"
#include "PupilRefiner.h"
#include "trainers/Landmarks.h"
#include "trainers/Parallel.h"
#include "trainers/Random.h"

namespace trainers {

cv::Mat initShapeInput(const cv::Mat& grey, const cv::Rect& box)
{
    // Rejects 8-bit images of the wrong type, empty boxes and boxes more than four times the image
    // size.
    if (grey.empty() || grey.type() != CV_8UC1 || box.width <= 0 || box.height <= 0 || box.width > 4 * grey.cols ||
        box.height > 4 * grey.rows)
        return cv::Mat();
    cv::Mat frame = grey;
    IplImage source = cvIplImage(frame);
    // The crop is the box grown by half its size on every side: box (100, 100, 40, 40) becomes
    // rect (80, 80, 80, 80).
    CvRect rect = cvRect(box.x - box.width / 2, box.y - box.height / 2, 2 * box.width, 2 * box.height);
    IplImage* crop = nullptr;
    if (!OrlithSDK::AlignmentUtils::getPaddedCrop(&source, &crop, rect, 0) || !crop)
        return cv::Mat();
    cv::Mat small(32, 32, CV_8UC1), equalised(32, 32, CV_8UC1);
    cv::resize(cv::cvarrToMat(crop), small, small.size(), 0, 0, cv::INTER_LINEAR);
    // The crop is allocated by getPaddedCrop and freed here, after its pixels are copied into
    // small by resize.
    cvReleaseImage(&crop);
    IplImage smallIpl = cvIplImage(small), equalisedIpl = cvIplImage(equalised);
    // Only the equalised buffer is returned; small exists just as the CLAHE source.
    OrlithSDK::Common::CLAHE(&equalisedIpl, &smallIpl, 8, 8, 4);
    return equalised;
}

bool pupilInput(const cv::Mat& grey, cv::Point2f corner1, cv::Point2f corner2, cv::Mat* input, cv::Rect* rect)
{
    if (grey.empty() || grey.type() != CV_8UC1)
        return false;
    cv::Mat frame = grey;
    IplImage source = cvIplImage(frame);
    OrlithSDK::FeaturePoint a, b;
    // PupilRefiner takes corner positions as fractions of the image width and height, not pixels.
    a.pos[0] = corner1.x / float(grey.cols);
    a.pos[1] = corner1.y / float(grey.rows);
    b.pos[0] = corner2.x / float(grey.cols);
    b.pos[1] = corner2.y / float(grey.rows);
    a.defined = b.defined = 1;
    CvRect r;
    IplImage* eye = OrlithSDK::PupilRefiner::getResizedEyeImage(&source, a, b, r);
    if (!eye)
        return false;
    *input = cv::cvarrToMat(eye).clone();
    cvReleaseImage(&eye);
    *rect = cv::Rect(r.x, r.y, r.width, r.height);
    return true;
}

std::vector<InitShapeItem> makeInitShapeItems(const SampleSource& samples, const NetworkItemOptions& o)
{
    const size_t n = samples.size();
    const int variants = o.mirror ? 2 : 1;
    std::vector<std::vector<InitShapeItem>> per(n);
    parallelFor(n, o.threads, [&](size_t i) {
        const Sample original = samples.sample(i);
        for (int v = 0; v < variants; ++v) {
            const Sample s = v == 0 ? original : mirrored(original);
            cv::Rect box;
            if (!trackerBox(s, &box))
                continue;
            Rng rng(streamSeed(o.seed, 0x494e4954u, i, uint64_t(v)));
            for (int k = 0; k < o.cropsPerFace; ++k) {
                // The side is log-normally scaled, and both centre offsets are measured in box
                // widths. For example, width 100 with boxScale · N = 0.1 gives side ≈ 110.5,
                // rounded to 111 and floored at 8.
                const double side = box.width * std::exp(o.boxScale * rng.normal());
                const double cx = box.x + box.width * (0.5 + o.boxShift * rng.normal());
                const double cy = box.y + box.width * (0.5 + o.boxShift * rng.normal());
                const int w = std::max(8, int(std::lrint(side)));
                const cv::Rect noisy(int(std::lrint(cx - w * 0.5)), int(std::lrint(cy - w * 0.5)), w, w);
                InitShapeItem item;
                item.input = initShapeInput(s.image, noisy);
                item.poseClass = poseClass(s.yaw, s.pitch, s.roll);
                // Failed crops are dropped, so a face can yield fewer than cropsPerFace items.
                if (!item.input.empty())
                    per[i].push_back(std::move(item));
            }
        }
    });
    std::vector<InitShapeItem> out;
    for (auto& list : per)
        for (InitShapeItem& item : list)
            out.push_back(std::move(item));
    return out;
}

std::vector<PupilItem> makePupilItems(const SampleSource& samples, const NetworkItemOptions& o)
{
    // Eye 0: pupil 3.6, corners 3.12 and 3.8, refined for yaw in (-60, 40);
    // eye 1: pupil 3.5, corners 3.11 and 3.7, refined for yaw in (-40, 60).
    struct Eye {
        int pupil, corner1, corner2;
        float minYaw, maxYaw;
        int radius;  // index into Sample::irisRadius
    };
    const Eye eyes[2] = {{6, 12, 8, -60.0f, 40.0f, 1}, {5, 11, 7, -40.0f, 60.0f, 0}};
    const size_t n = samples.size();
    const int variants = o.mirror ? 2 : 1;
    std::vector<std::vector<PupilItem>> per(n);
    parallelFor(n, o.threads, [&](size_t i) {
        const Sample original = samples.sample(i);
        for (int v = 0; v < variants; ++v) {
            const Sample s = v == 0 ? original : mirrored(original);
            Rng rng(streamSeed(o.seed, 0x50555049u, i, uint64_t(v)));
            for (const Eye& eye : eyes) {
                const PointLabel* p = s.find(3, eye.pupil);
                const PointLabel* c1 = s.find(3, eye.corner1);
                const PointLabel* c2 = s.find(3, eye.corner2);
                const float radius = s.irisRadius[eye.radius];
                // `!(radius > 0)` also rejects NaN. Yaw must lie strictly inside the eye's open
                // interval.
                if (!p || !c1 || !c2 || !p->visible || !(radius > 0.0f) || s.yaw <= eye.minYaw ||
                    s.yaw >= eye.maxYaw)
                    continue;
                // The distance between the eye corners sets the scale of the corner noise, so the
                // jitter grows with eye size.
                const float width = std::hypot(c1->x - c2->x, c1->y - c2->y);
                for (int k = 0; k < o.cropsPerFace; ++k) {
                    // Each coordinate of each corner gets its own normal draw, so the two corners
                    // move independently.
                    auto noisy = [&](const PointLabel* c) {
                        return cv::Point2f(c->x + float(o.cornerNoise * width * rng.normal()),
                                           c->y + float(o.cornerNoise * width * rng.normal()));
                    };
                    PupilItem item;
                    cv::Rect rect;
                    if (!pupilInput(s.image, noisy(c1), noisy(c2), &item.input, &rect))
                        continue;
                    // Targets are relative to the rect that getResizedEyeImage reports. A pupil at
                    // x = 130 with rect x 100 and width 60 gives 0.5. The radius is divided by the
                    // width only.
                    item.x = (p->x - float(rect.x)) / float(rect.width);
                    item.y = (p->y - float(rect.y)) / float(rect.height);
                    item.radius = radius / float(rect.width);
                    per[i].push_back(std::move(item));
                }
            }
        }
    });
    std::vector<PupilItem> out;
    for (auto& list : per)
        for (PupilItem& item : list)
            out.push_back(std::move(item));
    return out;
}

}  // namespace trainers
