#include "trainers/FaceFinderCheck.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/core_c.h>

#include "N3FaceFinder.h"
#include "trainers/Parallel.h"

namespace trainers {

double boxOverlap(const cv::Rect& a, const cv::Rect& b)
{
    const double inter = double((a & b).area());
    const double uni = double(a.area()) + double(b.area()) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

FaceFinderFigures checkFaceFinder(const SampleSource& samples, const FaceFinderSearch& search)
{
    using OrlithSDK::N3FaceFinder;
    // The classical core's full search.
    const float threshold = std::exp((1.0f - std::clamp(search.sensitivity, 0.0f, 1.0f)) * 6.0f);
    N3FaceFinder::m_qc = threshold;
    N3FaceFinder::m_ol = 0.3f;
    N3FaceFinder::m_k = 3;
    struct One {
        bool hasFace = false, found = false, inRange = false;
        size_t falseFaces = 0;
        double overlap = 0;
    };
    std::vector<One> results(samples.size());
    parallelFor(samples.size(), search.threads, [&](size_t i) {
        Sample s = samples.sample(i);
        One& r = results[i];
        cv::Rect truth;
        r.hasFace = trackerBox(s, &truth);
        r.inRange = r.hasFace && std::fabs(s.yaw) <= search.maxYaw && std::fabs(s.pitch) <= search.maxPitch &&
                    std::fabs(s.roll) <= search.maxRoll && s.occlusion <= search.maxOcclusion;
        IplImage header = cvIplImage(s.image);
        CvRect boxes[128];
        const int n = N3FaceFinder::findFacesRASW(&header, boxes, 128, search.minScale, search.maxScale, nullptr,
                                                  threshold);
        int widest = -1;
        for (int k = 0; k < n; ++k) {
            const cv::Rect b(boxes[k].x, boxes[k].y, boxes[k].width, boxes[k].width);
            if (!r.hasFace || boxOverlap(b, truth) <= 0.3)
                ++r.falseFaces;
            if (widest < 0 || boxes[k].width > boxes[widest].width)
                widest = k;
        }
        if (r.hasFace && widest >= 0) {
            const cv::Rect b(boxes[widest].x, boxes[widest].y, boxes[widest].width, boxes[widest].width);
            r.overlap = boxOverlap(b, truth);
            r.found = r.overlap >= 0.5;
        }
    });
    FaceFinderFigures f;
    for (const One& r : results) {
        ++f.images;
        f.faces += r.hasFace ? 1 : 0;
        f.found += r.found ? 1 : 0;
        f.falseFaces += r.falseFaces;
        f.facesInRange += r.inRange ? 1 : 0;
        f.foundInRange += r.inRange && r.found ? 1 : 0;
        if (r.found)
            f.meanOverlap += r.overlap;
    }
    if (f.found)
        f.meanOverlap /= double(f.found);
    return f;
}

}  // namespace trainers
