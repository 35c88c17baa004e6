/*
 * Prepares data for a face finder and for a deep landmark-alignment network. Finder scenes are
 * rendered from randomScene and labelled with landmark extents and five keypoints. These labels
 * are mapped into the letterboxed input and encoded against priors as per-prior labels and
 * regression targets. scoreFinderScene counts detections against the labelled faces. For
 * alignment, alignInitShape averages a mean shape from near-frontal samples, and makeAlignViews
 * creates jittered boxes. makeAlignCrop turns each box into a work image and crop through the
 * tracker core's own adjustments. cropStatistics and writeAlignFiles store normalisation data, and
 * measureAlignment runs the runtime on fresh views.
 */
#include "trainers/NeuralInputs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "AlignmentData.h"
#include "DeepAlignmentData.h"
#include "DeepAlignmentRuntime.h"
#include "FDP.h"
#include "FaceWorld/Renderer.h"
#include "datafiles/BinaryWriter.h"
#include "trainers/Parallel.h"
#include "trainers/Random.h"
#include "trainers/WorldSamples.h"

namespace trainers {

namespace {

// Pupils 3.6 and 3.5, nose tip, mouth corners 8.4 and 8.3; mirroring
// exchanges 0 with 1 and 3 with 4.
const Landmark kKeypoints[5] = {{3, 6}, {3, 5}, {9, 3}, {8, 4}, {8, 3}};

// Returns the first label with a matching group and index, or nullptr.
const faceworld::PointLabel* findLabel(const std::vector<faceworld::PointLabel>& points, int group, int index)
{
    for (const faceworld::PointLabel& p : points)
        if (p.group == group && p.index == index)
            return &p;
    return nullptr;
}

}  // namespace

// ---- face finder ----

const std::vector<FinderLevel>& finderLevels()
{
    static const std::vector<FinderLevel> levels = {{8, 3}, {16, 2}, {32, 2}, {64, 3}};
    return levels;
}

// Produces a square whose side is the mean of the bounding width and height, centred on the
// bounds. Points spanning x 10–30 and y 0–60 give side 40 and box (0, 10, 40, 40).
bool pointsBox(const std::vector<cv::Point2f>& points, cv::Rect2f* box)
{
    if (points.empty())
        return false;
    float minX = points[0].x, maxX = minX, minY = points[0].y, maxY = minY;
    for (const cv::Point2f& p : points) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const float side = 0.5f * ((maxX - minX) + (maxY - minY));
    *box = cv::Rect2f(minX + 0.5f * (maxX - minX - side), minY + 0.5f * (maxY - minY - side), side, side);
    return true;
}

// Gives axis-aligned, non-square bounds over the listed landmarks. It fails if any landmark is
// absent or the list is empty, and the last matching label wins for a duplicate pair.
bool landmarkExtent(const std::vector<PointLabel>& points, const std::vector<Landmark>& landmarks,
                    cv::Rect2f* extent)
{
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    bool first = true;
    for (const Landmark& l : landmarks) {
        const PointLabel* p = nullptr;
        for (const PointLabel& q : points)
            if (q.group == l.first && q.index == l.second)
                p = &q;
        if (!p)
            return false;
        minX = first ? p->x : std::min(minX, p->x);
        maxX = first ? p->x : std::max(maxX, p->x);
        minY = first ? p->y : std::min(minY, p->y);
        maxY = first ? p->y : std::max(maxY, p->y);
        first = false;
    }
    if (first)
        return false;
    *extent = cv::Rect2f(minX, minY, maxX - minX, maxY - minY);
    return true;
}

FinderItem mirroredItem(const FinderItem& item)
{
    FinderItem m;
    cv::flip(item.input, m.input, 1);
    // Reflects about pixel centres, so x maps to side − 1 − x. x1 and x2 swap so that x1 ≤ x2
    // still holds.
    const float across = float(kFinderSide - 1);  // input pixel centres on whole numbers
    for (const FinderFace& f : item.faces) {
        FinderFace g = f;
        g.x1 = across - f.x2;
        g.x2 = across - f.x1;
        for (int k = 0; k < 5; ++k) {
            // Keypoints 0 and 1 swap, as do 3 and 4. Keypoint 2 keeps its slot, and y values are
            // copied unchanged.
            const int from = k == 0 ? 1 : k == 1 ? 0 : k == 3 ? 4 : k == 4 ? 3 : 2;
            g.keypoints[size_t(2 * k)] = across - f.keypoints[size_t(2 * from)];
            g.keypoints[size_t(2 * k + 1)] = f.keypoints[size_t(2 * from + 1)];
        }
        m.faces.push_back(g);
    }
    return m;
}

FinderScene renderFinderScene(const faceworld::WorldOptions& world, const FinderItemOptions& o, size_t index)
{
    // A copy, so overriding secondFaceChance leaves the caller's options alone.
    faceworld::WorldOptions w = world;
    w.secondFaceChance = o.secondFaceChance;
    faceworld::Scene scene = faceworld::randomScene(o.seed, index, w);
    // A separate stream from randomScene's, keyed by the same index, decides whether the scene is
    // emptied.
    Rng rng(streamSeed(o.seed, 0x46494E44u, index));
    if (rng.chance(o.emptyChance))
        scene.faces.clear();
    const faceworld::RenderResult r = faceworld::render(scene);
    FinderScene s;
    s.grey = greyImage(r.image);
    const std::vector<Landmark> landmarks = faceLandmarks();
    for (const faceworld::FaceLabel& label : r.labels) {
        std::vector<PointLabel> points;
        for (const faceworld::PointLabel& p : label.points)
            points.push_back({p.group, p.index, float(p.x), float(p.y), true});
        LabelledFace f;
        // Faces lacking any face landmark are dropped from the labels.
        if (!landmarkExtent(points, landmarks, &f.extent))
            continue;
        for (size_t k = 0; k < 5; ++k) {
            const faceworld::PointLabel* p = findLabel(label.points, kKeypoints[k].first, kKeypoints[k].second);
            // A missing keypoint falls back to the centre of the face extent.
            f.keypoints[k] = p ? cv::Point2f(float(p->x), float(p->y))
                               : cv::Point2f(f.extent.x + 0.5f * f.extent.width, f.extent.y + 0.5f * f.extent.height);
        }
        s.faces.push_back(f);
    }
    return s;
}

FinderItem finderItem(const FinderScene& scene, float minSide)
{
    FinderItem item;
    cv::Mat grey = scene.grey;
    IplImage frame = cvIplImage(grey);
    OrlithSDK::ONNFaceFinder::Letterbox l;
    // If letterboxing fails, the item is returned with no faces.
    if (!OrlithSDK::ONNFaceFinder::letterbox(&frame, item.input, l))
        return item;
    // As the finder maps its input back to the frame: frame = (input - offset) x scale.
    auto toInput = [&](float v, int offset) { return v / l.scale + float(offset); };
    for (const LabelledFace& face : scene.faces) {
        FinderFace f;
        f.x1 = toInput(face.extent.x, l.offsetX);
        f.y1 = toInput(face.extent.y, l.offsetY);
        f.x2 = toInput(face.extent.x + face.extent.width, l.offsetX);
        f.y2 = toInput(face.extent.y + face.extent.height, l.offsetY);
        for (size_t k = 0; k < 5; ++k) {
            f.keypoints[2 * k] = toInput(face.keypoints[k].x, l.offsetX);
            f.keypoints[2 * k + 1] = toInput(face.keypoints[k].y, l.offsetY);
        }
        const float cx = 0.5f * (f.x1 + f.x2), cy = 0.5f * (f.y1 + f.y2);
        const bool inside = cx > float(l.offsetX) && cx < float(l.offsetX + l.contentWidth) &&
                            cy > float(l.offsetY) && cy < float(l.offsetY + l.contentHeight);
        // Faces whose centre lies outside the content area, or whose mean side is below minSide,
        // are kept but flagged. This lets the encoder mark their priors as neither positive nor
        // negative.
        f.ignore = !inside || 0.5f * ((f.x2 - f.x1) + (f.y2 - f.y1)) < minSide;
        item.faces.push_back(f);
    }
    return item;
}

std::vector<FinderItem> makeFinderItems(const faceworld::WorldOptions& world, const FinderItemOptions& o)
{
    // The vector is pre-sized so each index is written by exactly one task, which makes results
    // independent of the thread count.
    std::vector<FinderItem> items(o.count);
    parallelFor(o.count, o.threads,
                [&](size_t i) { items[i] = finderItem(renderFinderScene(world, o, i), o.minSide); });
    return items;
}

void scoreFinderScene(const FinderScene& scene, const std::vector<cv::Rect2f>& found, float minSide,
                      FinderFigures* figures)
{
    ++figures->images;
    std::vector<cv::Rect2f> squares;
    for (const LabelledFace& f : scene.faces) {
        cv::Rect2f square;
        // The truth is compared as squares built from the extent corners.
        pointsBox({f.extent.tl(), f.extent.br()}, &square);
        squares.push_back(square);
    }
    auto overlap = [](const cv::Rect2f& a, const cv::Rect2f& b) {
        return boxOverlap(a.x, a.y, a.x + a.width, a.y + a.height, b.x, b.y, b.x + b.width, b.y + b.height);
    };
    for (const cv::Rect2f& s : squares) {
        // Faces no larger than minSide are not counted, but they still suppress false faces below.
        if (!(s.width > minSide))
            continue;
        ++figures->faces;
        for (const cv::Rect2f& d : found)
            if (overlap(s, d) >= 0.4f) {
                ++figures->found;
                break;
            }
    }
    for (const cv::Rect2f& d : found) {
        bool onFace = false;
        for (const cv::Rect2f& s : squares)
            onFace = onFace || overlap(s, d) >= 0.2f;
        if (!onFace)
            ++figures->falseFaces;
    }
}

// Intersection over union for boxes given by their corners. (0,0,2,2) and (1,1,3,3) give 1 / (4 +
// 4 − 1) = 1/7. An empty or NaN intersection gives 0.
float boxOverlap(float ax1, float ay1, float ax2, float ay2, float bx1, float by1, float bx2, float by2)
{
    const float iw = std::min(ax2, bx2) - std::max(ax1, bx1);
    const float ih = std::min(ay2, by2) - std::max(ay1, by1);
    if (!(iw > 0.0f) || !(ih > 0.0f))
        return 0.0f;
    const float inter = iw * ih;
    const float total = (ax2 - ax1) * (ay2 - ay1) + (bx2 - bx1) * (by2 - by1) - inter;
    return total > 0.0f ? inter / total : 0.0f;
}

FinderTargets encodeFinderTargets(const std::vector<FinderPrior>& priors, const std::vector<FinderFace>& faces,
                                  float positiveOverlap, float negativeOverlap)
{
    const size_t n = priors.size();
    FinderTargets t;
    t.label.assign(n, 0);
    t.box.assign(n * kFinderBoxValues, 0.0f);
    t.keypoints.assign(n * kFinderKeypointValues, 0.0f);
    const float side = float(kFinderSide);
    // best and owner hold each prior's best face. bestPrior and bestOverlap hold each face's best
    // prior, starting from −1 so any prior can win even at overlap 0.
    std::vector<float> best(n, 0.0f);
    std::vector<int> owner(n, -1);
    std::vector<size_t> bestPrior(faces.size(), 0);
    std::vector<float> bestOverlap(faces.size(), -1.0f);
    for (size_t k = 0; k < n; ++k) {
        const FinderPrior& p = priors[k];
        // Priors are stored in fractions of the input and scaled to pixels here to match the face
        // coordinates.
        const float px1 = (p.cx - 0.5f * p.w) * side, px2 = (p.cx + 0.5f * p.w) * side;
        const float py1 = (p.cy - 0.5f * p.h) * side, py2 = (p.cy + 0.5f * p.h) * side;
        for (size_t f = 0; f < faces.size(); ++f) {
            const FinderFace& face = faces[f];
            const float o = boxOverlap(px1, py1, px2, py2, face.x1, face.y1, face.x2, face.y2);
            // Strict comparisons mean ties keep the earlier face or the earlier prior.
            if (o > best[k]) {
                best[k] = o;
                owner[k] = int(f);
            }
            if (o > bestOverlap[f]) {
                bestOverlap[f] = o;
                bestPrior[f] = k;
            }
        }
    }
    for (size_t k = 0; k < n; ++k) {
        // Label 1 means positive, −1 means excluded, and 0 means negative. With positiveOverlap
        // 0.5 and negativeOverlap 0.3, a best overlap of 0.4 gives −1.
        if (best[k] >= positiveOverlap)
            t.label[k] = faces[size_t(owner[k])].ignore ? -1 : 1;
        else if (best[k] >= negativeOverlap)
            t.label[k] = -1;
    }
    // Runs after thresholding so that every usable face forces its best prior positive, even below
    // positiveOverlap. This overrides a −1 or another face's claim on that prior.
    for (size_t f = 0; f < faces.size(); ++f) {
        if (!faces[f].ignore && bestOverlap[f] > 0.0f) {
            t.label[bestPrior[f]] = 1;
            owner[bestPrior[f]] = int(f);
        }
    }
    for (size_t k = 0; k < n; ++k) {
        if (t.label[k] != 1)
            continue;
        ++t.positives;
        const FinderPrior& p = priors[k];
        const FinderFace& face = faces[size_t(owner[k])];
        const float cx = 0.5f * (face.x1 + face.x2) / side, cy = 0.5f * (face.y1 + face.y2) / side;
        const float w = (face.x2 - face.x1) / side, h = (face.y2 - face.y1) / side;
        float* b = &t.box[k * kFinderBoxValues];
        // Centre offsets are divided by 0.1 of the prior size, and log size ratios by 0.2. Prior
        // cx 0.5 and w 0.2 with face cx 0.52 gives b[0] = 1. Sizes are floored at 1e-4 so the log
        // stays finite.
        b[0] = (cx - p.cx) / (0.1f * p.w);
        b[1] = (cy - p.cy) / (0.1f * p.h);
        b[2] = std::log(std::max(w, 1e-4f) / p.w) / 0.2f;
        b[3] = std::log(std::max(h, 1e-4f) / p.h) / 0.2f;
        float* kp = &t.keypoints[k * kFinderKeypointValues];
        for (int m = 0; m < 5; ++m) {
            // Keypoints are encoded like the box centre, relative to the prior.
            kp[2 * m] = (face.keypoints[size_t(2 * m)] / side - p.cx) / (0.1f * p.w);
            kp[2 * m + 1] = (face.keypoints[size_t(2 * m + 1)] / side - p.cy) / (0.1f * p.h);
        }
    }
    return t;
}

// ---- deep alignment ----

namespace {

// Fills the outputs in landmark order and stops at the first missing label. An empty landmark list
// also returns false.
bool landmarkPoints(const Sample& s, const std::vector<Landmark>& landmarks, std::vector<cv::Point2f>* out,
                    std::vector<uint8_t>* visible = nullptr, std::vector<uint8_t>* covered = nullptr)
{
    out->clear();
    if (visible)
        visible->clear();
    if (covered)
        covered->clear();
    for (const Landmark& l : landmarks) {
        const PointLabel* p = s.find(l.first, l.second);
        if (!p)
            return false;
        out->emplace_back(p->x, p->y);
        if (visible)
            visible->push_back(p->visible ? 1 : 0);
        if (covered)
            covered->push_back(p->covered ? 1 : 0);
    }
    return !out->empty();
}

}  // namespace

cv::Mat alignInitShape(const SampleSource& samples, const std::vector<Landmark>& landmarks, float span, int threads)
{
    const size_t n = landmarks.size();
    std::vector<std::vector<cv::Point2f>> shapes(samples.size());
    parallelFor(samples.size(), threads, [&](size_t i) {
        const Sample s = samples.sample(i);
        // Only samples within 20 degrees of yaw and pitch feed the mean shape.
        if (std::fabs(s.yaw) > 20.0f || std::fabs(s.pitch) > 20.0f)
            return;
        std::vector<cv::Point2f> p;
        cv::Rect2f box;
        if (!landmarkPoints(s, landmarks, &p, nullptr) || !pointsBox(p, &box) || !(box.width > 0.0f))
            return;
        // Relative to the box centre in box sides, with its mirror image, so that the mean is symmetric.
        const cv::Point2f c(box.x + 0.5f * box.width, box.y + 0.5f * box.height);
        std::vector<cv::Point2f> both(2 * n);
        for (size_t j = 0; j < n; ++j) {
            both[j] = (p[j] - c) / box.width;
            // The partner index is looked up within the same group, and slot n + k of that partner
            // takes j's x negated. Averaging slot j with slot n + j therefore symmetrises the
            // shape.
            const int partner = OrlithSDK::FDP::getMirrorPointIndex(landmarks[j].first, landmarks[j].second);
            for (size_t k = 0; k < n; ++k)
                if (landmarks[k].first == landmarks[j].first && landmarks[k].second == partner)
                    both[n + k] = cv::Point2f(-both[j].x, both[j].y);
        }
        shapes[i] = both;
    });
    std::vector<double> sx(n, 0.0), sy(n, 0.0);
    double count = 0;
    for (const auto& s : shapes) {
        if (s.empty())
            continue;
        for (size_t j = 0; j < n; ++j) {
            sx[j] += 0.5 * (s[j].x + s[n + j].x);
            sy[j] += 0.5 * (s[j].y + s[n + j].y);
        }
        count += 1;
    }
    // An empty Mat signals that no sample qualified.
    if (count == 0)
        return cv::Mat();
    std::vector<cv::Point2f> mean(n);
    for (size_t j = 0; j < n; ++j)
        mean[j] = cv::Point2f(float(sx[j] / count), float(sy[j] / count));
    cv::Rect2f box;
    pointsBox(mean, &box);
    cv::Mat shape(int(n), 2, CV_32FC1);
    // The mean is recentred on its own square box and scaled so that box is span pixels wide,
    // centred at (kAlignSide − 1)/2. y also uses the box width, which keeps the aspect ratio.
    const float middle = 0.5f * float(kAlignSide - 1);
    for (size_t j = 0; j < n; ++j) {
        shape.at<float>(int(j), 0) = middle + (mean[j].x - (box.x + 0.5f * box.width)) * span / box.width;
        shape.at<float>(int(j), 1) = middle + (mean[j].y - (box.y + 0.5f * box.height)) * span / box.width;
    }
    return shape;
}

float boxGoodness(const cv::Rect2f& box, const cv::Rect2f& truth)
{
    if (!(truth.width > 0.0f) || !(box.width > 0.0f))
        return 0.0f;
    const float dx = (box.x + 0.5f * box.width) - (truth.x + 0.5f * truth.width);
    const float dy = (box.y + 0.5f * box.height) - (truth.y + 0.5f * truth.height);
    // The error adds centre distance in truth widths to the absolute log size ratio. The score is
    // 1 up to e = 0.15, falls linearly to 0 at e = 0.4, and e = 0.275 gives 0.5.
    const float e = std::hypot(dx, dy) / truth.width + std::fabs(std::log(box.width / truth.width));
    return std::min(1.0f, std::max(0.0f, 1.0f - (e - 0.15f) / 0.25f));
}

std::vector<AlignView> makeAlignViews(const SampleSource& samples, const std::vector<Landmark>& landmarks,
                                      const AlignViewOptions& o)
{
    const int mirrors = o.mirror ? 2 : 1;
    // A negative viewsPerFace yields no views. With mirroring on, odd view numbers are mirrored.
    const size_t perSample = size_t(std::max(o.viewsPerFace, 0) * mirrors);
    std::vector<std::vector<AlignView>> slots(samples.size());
    parallelFor(samples.size(), o.threads, [&](size_t i) {
        const Sample s = samples.sample(i);
        std::vector<cv::Point2f> p;
        cv::Rect2f truth;
        // The truth box must be wider than 4 pixels.
        if (!landmarkPoints(s, landmarks, &p, nullptr) || !pointsBox(p, &truth) || !(truth.width > 4.0f))
            return;
        const float roll = trackerRoll(s);
        for (size_t v = 0; v < perSample; ++v) {
            // Seeded per sample and view, so each view can be regenerated alone.
            Rng rng(streamSeed(o.seed, 0x414C4E56u, i, v));
            AlignView view;
            view.sample = i;
            view.mirror = mirrors == 2 && (v % 2) == 1;
            cv::Rect2f t = truth;
            if (view.mirror)
                t.x = float(s.image.cols) - 1.0f + 2.0f * s.pixelCentre - (truth.x + truth.width);
            // foundShare gives small jitter without roll, and trackShare gives small jitter with
            // roll. The rest are pushed 0.25–0.8 widths in a random direction with scale
            // exp(±0.7), using roll half the time. When the two shares sum to 1 or more, the third
            // mode never occurs.
            const double mode = rng.uniform();
            float dx = 0, dy = 0, logScale = 0;
            if (mode < o.foundShare) {
                dx = float(rng.normal(0, o.foundShift));
                dy = float(rng.normal(0, o.foundShift));
                logScale = float(rng.normal(0, o.foundScale));
            } else if (mode < o.foundShare + o.trackShare) {
                dx = float(rng.normal(0, o.trackShift));
                dy = float(rng.normal(0, o.trackShift));
                logScale = float(rng.normal(0, o.trackScale));
                view.useRoll = true;
            } else {
                const double angle = rng.uniform(0.0, 6.283185307179586);
                const double distance = rng.uniform(0.25, 0.8);
                dx = float(distance * std::cos(angle));
                dy = float(distance * std::sin(angle));
                logScale = float(rng.uniform(-0.7, 0.7));
                view.useRoll = rng.chance(0.5);
            }
            if (view.useRoll)
                view.previousRoll = (view.mirror ? -roll : roll) + float(rng.normal(0, o.rollNoise));
            const float side = t.width * std::exp(logScale);
            // Both shifts are measured in truth widths.
            const float cx = t.x + 0.5f * t.width + dx * t.width, cy = t.y + 0.5f * t.height + dy * t.width;
            view.box = cv::Rect(int(std::lrint(cx - 0.5f * side)), int(std::lrint(cy - 0.5f * side)),
                                int(std::lrint(side)), int(std::lrint(side)));
            view.goodness = boxGoodness(cv::Rect2f(view.box), t);
            slots[i].push_back(view);
        }
    });
    std::vector<AlignView> views;
    for (const auto& s : slots)
        views.insert(views.end(), s.begin(), s.end());
    return views;
}

bool makeAlignCrop(const Sample& sample, const AlignView& view, const cv::Mat& initShape,
                   const std::vector<Landmark>& landmarks, AlignCrop* out)
{
    // Mirroring happens here, so a view stores only the sample index and a flag.
    const Sample s = view.mirror ? mirrored(sample) : sample;
    std::vector<cv::Point2f> p;
    if (s.image.empty() || !landmarkPoints(s, landmarks, &p, &out->visible, &out->covered) || view.box.width <= 0)
        return false;
    const float w = float(s.image.cols), h = float(s.image.rows);
    OrlithSDK::FDP fdp;
    for (size_t j = 0; j < landmarks.size(); ++j) {
        // FDP takes positions as fractions of the image size.
        fdp.setFPPos(landmarks[j].first, landmarks[j].second, p[j].x / w, p[j].y / h, -1.0f);
        fdp.getFP(landmarks[j].first, landmarks[j].second).detected = 1;
    }
    // The tracker core's work image around the box.
    OrlithSDK::AlignmentData ad(kAlignSide, 2.5f);
    cv::Mat frameMat = s.image;
    IplImage frame = cvIplImage(frameMat);
    CvRect box = cvRect(view.box.x, view.box.y, view.box.width, view.box.height);
    if (!ad.doInitAdjustment(&frame, &fdp, &box, true))
        return false;
    // Cloned because the work image belongs to ad. The true points are read back from ad as
    // fractions and converted to work pixels.
    out->work = cv::cvarrToMat(ad.workImage).clone();
    out->box = cv::Rect(ad.faceBox.x, ad.faceBox.y, ad.faceBox.width, ad.faceBox.height);
    const int n = int(landmarks.size());
    out->workPoints.create(n, 2, CV_32FC1);
    for (int j = 0; j < n; ++j) {
        const float* q = ad.featurePoints->getFPPos(landmarks[size_t(j)].first, landmarks[size_t(j)].second);
        out->workPoints.at<float>(j, 0) = q[0] * float(out->work.cols);
        out->workPoints.at<float>(j, 1) = q[1] * float(out->work.rows);
    }
    out->transform.create(2, 3, CV_32FC1);
    CvMat init = cvMat(initShape), transform = cvMat(out->transform);
    // The crop transform comes from the initial shape and the adjusted face box, plus roll when
    // the view uses it.
    if (!OrlithSDK::DeepAlignmentRuntime::firstCropTransform(&init, ad.faceBox, view.useRoll, view.previousRoll,
                                                            kAlignSide, &transform))
        return false;
    cv::Mat work;
    out->work.convertTo(work, CV_32F);
    cv::warpAffine(work, out->crop, out->transform, cv::Size(kAlignSide, kAlignSide), cv::INTER_LINEAR,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    // The same transform moves the true points into crop pixels, keeping the targets aligned with
    // the crop.
    cv::transform(out->workPoints.reshape(2), out->points, out->transform);
    out->points = out->points.reshape(1);
    out->yaw = s.yaw;
    return true;
}

// Computes the per-pixel mean and the deviation as sqrt(E[x²] − E[x]²). Negative rounding is
// clamped to 0, and the deviation is floored at minDeviation. With no crops the mean is zero and
// the deviation equals minDeviation. Each crop must be kAlignSide square with one channel.
void cropStatistics(const std::vector<cv::Mat>& crops, float minDeviation, cv::Mat* mean, cv::Mat* deviation)
{
    cv::Mat sum = cv::Mat::zeros(kAlignSide, kAlignSide, CV_64FC1), squares = sum.clone();
    for (const cv::Mat& c : crops) {
        cv::Mat d;
        c.convertTo(d, CV_64F);
        sum += d;
        squares += d.mul(d);
    }
    const double n = std::max<double>(1.0, double(crops.size()));
    cv::Mat m = sum / n;
    cv::Mat var = squares / n - m.mul(m);
    cv::Mat sd;
    cv::sqrt(cv::max(var, 0.0), sd);
    sd = cv::max(sd, double(minDeviation));
    m.convertTo(*mean, CV_32F);
    sd.convertTo(*deviation, CV_32F);
}

bool writeAlignFiles(const std::string& directory, const cv::Mat& mean, const cv::Mat& deviation,
                     const std::vector<Landmark>& landmarks, const cv::Mat& initShape)
{
    const std::string base = directory + "/NN/onn/";
    std::error_code error;
    // A directory error is ignored here and shows up as a failed save.
    std::filesystem::create_directories(base, error);
    auto image = [](const cv::Mat& m) {
        datafiles::BinaryWriter w;
        for (int r = 0; r < m.rows; ++r)
            for (int c = 0; c < m.cols; ++c)
                w.f32(m.at<float>(r, c));
        return w;
    };
    datafiles::BinaryWriter points;
    points.i32(int32_t(landmarks.size()));
    for (const Landmark& l : landmarks)
        points.i32(l.first).i32(l.second);
    datafiles::BinaryWriter shape;
    shape.i32(initShape.rows).i32(2);
    for (int r = 0; r < initShape.rows; ++r)
        shape.f32(initShape.at<float>(r, 0)).f32(initShape.at<float>(r, 1));
    // Only rows are checked. Saving stops at the first failure, leaving later files unwritten.
    // Images are written as row-major floats with no header, landmarks as a count followed by
    // pairs, and the shape as rows, 2, then x,y pairs.
    return mean.rows == kAlignSide && deviation.rows == kAlignSide && image(mean).save(base + "mean_image.bin") &&
           image(deviation).save(base + "std_dev_image.bin") && points.save(base + "landmarks.bin") &&
           shape.save(base + "init_shape.bin");
}

AlignFigures measureAlignment(OrlithSDK::DeepAlignmentData* data, const SampleSource& samples,
                              const std::vector<Landmark>& landmarks, uint64_t seed, int threads)
{
    AlignFigures f;
    if (!data || !data->m_initShape)
        return f;
    AlignViewOptions vo;
    vo.seed = seed;
    vo.threads = threads;
    // Measurement uses one unmirrored view per sample, split evenly between found-style and
    // track-style boxes, so no far-displaced boxes occur.
    vo.viewsPerFace = 1;
    vo.mirror = false;
    vo.foundShare = 0.5;
    vo.trackShare = 0.5;
    const std::vector<AlignView> views = makeAlignViews(samples, landmarks, vo);
    OrlithSDK::DeepAlignmentRuntime runtime(data);
    const cv::Mat init = cv::cvarrToMat(data->m_initShape);
    for (const AlignView& view : views) {
        AlignCrop c;
        const Sample s = samples.sample(view.sample);
        if (!makeAlignCrop(s, view, init, landmarks, &c))
            continue;
        IplImage work = cvIplImage(c.work);
        OrlithSDK::FDP points;
        float yaw = 0.0f;
        runtime.m_usePreviousRoll = view.useRoll;
        runtime.m_previousRoll = view.previousRoll;
        if (!runtime.findLandmarkPoints(&work, cvRect(c.box.x, c.box.y, c.box.width, c.box.height), &points, yaw))
            continue;
        cv::Mat start;
        cv::Mat inverse;
        cv::invertAffineTransform(c.transform, inverse);
        // Maps the initial shape back into the work image, giving the error of leaving the shape
        // unmoved.
        cv::transform(init.reshape(2), start, inverse);
        start = start.reshape(1);
        double error = 0.0, baseline = 0.0;
        for (int j = 0; j < int(landmarks.size()); ++j) {
            const float* q = points.getFPPos(landmarks[size_t(j)].first, landmarks[size_t(j)].second);
            const float tx = c.workPoints.at<float>(j, 0), ty = c.workPoints.at<float>(j, 1);
            error += std::hypot(q[0] * float(c.work.cols) - tx, q[1] * float(c.work.rows) - ty);
            baseline += std::hypot(start.at<float>(j, 0) - tx, start.at<float>(j, 1) - ty);
        }
        error /= double(landmarks.size());
        baseline /= double(landmarks.size());
        std::vector<cv::Point2f> truth;
        for (int j = 0; j < c.workPoints.rows; ++j)
            truth.emplace_back(c.workPoints.at<float>(j, 0), c.workPoints.at<float>(j, 1));
        cv::Rect2f box;
        pointsBox(truth, &box);
        // Both errors are divided by the width of the square box around the true work points.
        f.error += error / box.width;
        f.baseline += baseline / box.width;
        f.yawError += std::fabs(yaw - c.yaw);
        ++f.faces;
        const PointLabel* p1 = s.find(3, 5);
        const PointLabel* p2 = s.find(3, 6);
        if (std::fabs(c.yaw) < 25.0f && p1 && p2) {
            // The pupil distance in work-image pixels.
            const double iod = std::hypot(p1->x - p2->x, p1->y - p2->y) * double(c.box.width) / double(view.box.width);
            f.frontalIod += error / iod;
            ++f.frontalFaces;
        }
    }
    // Averages cover only the measured faces; with none, the figures stay zero.
    if (f.faces) {
        f.error /= double(f.faces);
        f.baseline /= double(f.faces);
        f.yawError /= double(f.faces);
    }
    if (f.frontalFaces)
        f.frontalIod /= double(f.frontalFaces);
    return f;
}

}  // namespace trainers
