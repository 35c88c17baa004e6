/*
 * Measures a face finder against labelled samples. Each sample's image is searched in parallel,
 * the found boxes are compared with the sample's tracker box by intersection over union, and the
 * per-sample results are summed into detection counts, false detections, and the mean and spread
 * of centre shift and log scale over found faces. prepareTrackerSearch writes the finder's shared
 * static settings, and checkFaceFinder calls it before any search.
 */
#include "trainers/FaceFinderCheck.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/core_c.h>

#include "N3FaceFinder.h"
#include "trainers/Parallel.h"

namespace trainers {

namespace {

// Maps sensitivity, clamped to [0, 1], to exp(6 · (1 − s)): 1 gives 1, 0.5 gives about 20.1 and 0
// about 403.
float searchThreshold(const FaceFinderSearch& search)
{
    return std::exp((1.0f - std::clamp(search.sensitivity, 0.0f, 1.0f)) * 6.0f);
}

// Every face the tracker's full search finds in the image, as square boxes.
bool searchFaces(const cv::Mat& image, const FaceFinderSearch& search, std::vector<cv::Rect>* out)
{
    using OrlithSDK::N3FaceFinder;
    out->clear();
    // Only non-empty 8-bit single-channel images are searched; otherwise the output stays empty
    // and false is returned.
    if (image.empty() || image.type() != CV_8UC1)
        return false;
    cv::Mat m = image;
    IplImage header = cvIplImage(m);
    CvRect boxes[128];
    // The count is capped at the 128 boxes the buffer holds.
    const int n = std::min(N3FaceFinder::findFacesRASW(&header, boxes, 128, search.minScale, search.maxScale, nullptr,
                                                       searchThreshold(search)),
                           128);
    for (int k = 0; k < n; ++k)
        out->emplace_back(boxes[k].x, boxes[k].y, boxes[k].width, boxes[k].width);
    return true;
}

}  // namespace

// Intersection over union. Example: two 10 × 10 boxes offset 5 pixels horizontally give 50 / 150 =
// 1/3. Disjoint boxes, or a union of zero area, give 0.
double boxOverlap(const cv::Rect& a, const cv::Rect& b)
{
    const double inter = double((a & b).area());
    const double uni = double(a.area()) + double(b.area()) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

void prepareTrackerSearch(const FaceFinderSearch& search)
{
    using OrlithSDK::N3FaceFinder;
    N3FaceFinder::m_qc = searchThreshold(search);
    N3FaceFinder::m_ol = 0.3f;
    N3FaceFinder::m_k = 3;
}

bool findTrackerFace(const cv::Mat& image, const FaceFinderSearch& search, cv::Rect* box)
{
    std::vector<cv::Rect> found;
    if (!searchFaces(image, search, &found) || found.empty())
        return false;
    *box = *std::max_element(found.begin(), found.end(),
                             [](const cv::Rect& a, const cv::Rect& b) { return a.width < b.width; });
    return true;
}

FaceFinderFigures checkFaceFinder(const SampleSource& samples, const FaceFinderSearch& search)
{
    prepareTrackerSearch(search);
    struct One {
        bool hasFace = false, found = false, inRange = false;
        size_t falseFaces = 0;
        double overlap = 0, shift[2] = {0, 0}, logScale = 0;
    };
    std::vector<One> results(samples.size());
    // Each task writes only its own results slot.
    parallelFor(samples.size(), search.threads, [&](size_t i) {
        Sample s = samples.sample(i);
        One& r = results[i];
        cv::Rect truth;
        r.hasFace = trackerBox(s, &truth);
        r.inRange = r.hasFace && std::fabs(s.yaw) <= search.maxYaw && std::fabs(s.pitch) <= search.maxPitch &&
                    std::fabs(s.roll) <= search.maxRoll && s.occlusion <= search.maxOcclusion;
        std::vector<cv::Rect> boxes;
        searchFaces(s.image, search, &boxes);
        int widest = -1;
        for (size_t k = 0; k < boxes.size(); ++k) {
            // Every box is false when the sample has no face; otherwise, any box overlapping the
            // truth by 0.3 or less is false.
            if (!r.hasFace || boxOverlap(boxes[k], truth) <= 0.3)
                ++r.falseFaces;
            if (widest < 0 || boxes[k].width > boxes[size_t(widest)].width)
                widest = int(k);
        }
        if (r.hasFace && widest >= 0) {
            const cv::Rect& b = boxes[size_t(widest)];
            r.overlap = boxOverlap(b, truth);
            r.found = r.overlap >= 0.5;
            // Centre offsets are fractions of the true width; a logScale of 0 means the found box
            // is as wide as the truth.
            r.shift[0] = (b.x + b.width * 0.5 - truth.x - truth.width * 0.5) / truth.width;
            r.shift[1] = (b.y + b.width * 0.5 - truth.y - truth.width * 0.5) / truth.width;
            r.logScale = std::log(double(b.width) / double(truth.width));
        }
    });
    FaceFinderFigures f;
    double sum2[3] = {0, 0, 0};
    for (const One& r : results) {
        ++f.images;
        f.faces += r.hasFace ? 1 : 0;
        f.found += r.found ? 1 : 0;
        f.falseFaces += r.falseFaces;
        f.facesInRange += r.inRange ? 1 : 0;
        f.foundInRange += r.inRange && r.found ? 1 : 0;
        // Means and spreads cover found faces only; variance is E[x²] − mean², clamped at zero
        // against rounding.
        if (r.found) {
            f.meanOverlap += r.overlap;
            f.shiftMean[0] += r.shift[0];
            f.shiftMean[1] += r.shift[1];
            f.logScaleMean += r.logScale;
            sum2[0] += r.shift[0] * r.shift[0];
            sum2[1] += r.shift[1] * r.shift[1];
            sum2[2] += r.logScale * r.logScale;
        }
    }
    if (f.found) {
        const double n = double(f.found);
        f.meanOverlap /= n;
        for (int k = 0; k < 2; ++k) {
            f.shiftMean[k] /= n;
            f.shiftSd[k] = std::sqrt(std::max(0.0, sum2[k] / n - f.shiftMean[k] * f.shiftMean[k]));
        }
        f.logScaleMean /= n;
        f.logScaleSd = std::sqrt(std::max(0.0, sum2[2] / n - f.logScaleMean * f.logScaleMean));
    }
    return f;
}

}  // namespace trainers
