#pragma once
// Shared set-up of the tracker-core tests and benchmarks: a detector loaded
// from a fixture data set, a moving scene the fixture cascade finds, and a
// fixture face whose points fill the box they were found in.

#include "OrlithDetector.h"

#include "fixtures/DetectorDataSet.h"
#include "fixtures/FaceFinderCascadeWriter.h"
#include "fixtures/TempDir.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace coretest {

using Landmark = fixtures::DetectorDataSet::Landmark;

struct Switches {
    unsigned useONN = 0;
    bool pupils = false;
    bool ears = false;
};

// Writes the data set and loads what the switches select, as the tracker does.
class LoadedDetector {
public:
    LoadedDetector(const fixtures::DetectorDataSet& set, Switches s)
    {
        const std::string root = set.write(dir.path());
        detector.reset(new OrlithSDK::OrlithDetector(root.empty() ? dir.path().c_str() : root.c_str()));
        detector->setUseONN(s.useONN);
        detector->setRefinePupils(s.pupils);
        detector->setRefineEars(s.ears);
        detector->loadFaceDetectorData(root.c_str());
        detector->loadAlignData(root.c_str());
        if (s.pupils)
            detector->loadPupilNNModel(root.c_str());
        if (s.ears)
            detector->loadEarsCascades(root.c_str());
        ready = !root.empty() && detector->isInitialized();
    }

    OrlithSDK::OrlithDetector* get() const { return detector.get(); }

    fixtures::TempDir dir;
    std::unique_ptr<OrlithSDK::OrlithDetector> detector;
    bool ready = false;
};

// A textured scene with the dark square the fixture cascade fires on; frames
// are 640 x 480 views of it, so a moved view moves the square and the texture
// together (the texture gives the optical flow something to follow).
class Scene {
public:
    static const int kWidth = 640;
    static const int kHeight = 480;
    static const int kMargin = 100;

    explicit Scene(int squareSide = 80, unsigned seed = 7)
        : m_world(kHeight + 2 * kMargin, kWidth + 2 * kMargin, CV_8UC1)
    {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> noise(-25, 25);
        cv::Mat light = fixtures::lightImage(m_world.cols, m_world.rows);
        fixtures::drawDarkSquare(light, m_world.cols / 2, m_world.rows / 2, squareSide);
        for (int r = 0; r < m_world.rows; ++r)
            for (int c = 0; c < m_world.cols; ++c)
                m_world.at<unsigned char>(r, c) = cv::saturate_cast<unsigned char>(light.at<unsigned char>(r, c) +
                                                                                    noise(rng));
        cv::GaussianBlur(m_world, m_world, cv::Size(3, 3), 0.0);
    }

    // The view whose square centre lies at (320 + dx, 240 + dy); |dx|, |dy| up to kMargin.
    cv::Mat frame(int dx = 0, int dy = 0) const
    {
        return m_world(cv::Rect(kMargin - dx, kMargin - dy, kWidth, kHeight)).clone();
    }

private:
    cv::Mat m_world;
};

inline const Landmark& find(const std::vector<Landmark>& list, int group, int index)
{
    for (const Landmark& l : list)
        if (l.group == group && l.index == index)
            return l;
    throw std::invalid_argument("no such landmark");
}

// The fixture face scaled and moved so that the square face box of its eye,
// nose and mouth points is `scale` times the box it starts from, about the
// same centre.
inline std::vector<Landmark> faceFillingBox(float scale = 1.0f)
{
    std::vector<Landmark> face = fixtures::DetectorDataSet::face68();
    auto mid = [&](int g1, int i1, int g2, int i2) {
        const Landmark &a = find(face, g1, i1), &b = find(face, g2, i2);
        return cv::Point2f((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    };
    const cv::Point2f eyeA = mid(3, 11, 3, 7), eyeB = mid(3, 12, 3, 8), nose = mid(9, 5, 9, 4);
    const cv::Point2f mouth(find(face, 8, 1).x, find(face, 8, 1).y);
    const cv::Point2f eyes = (eyeA + eyeB) * 0.5f;
    const float d = std::max({float(cv::norm(eyeA - mouth)), float(cv::norm(eyeB - mouth)), float(cv::norm(eyeA - eyeB))});
    const float k = scale / (d * 1.8f);
    const cv::Point2f centre = nose * 0.8f + eyes * 0.2f;
    for (Landmark& l : face) {
        l.x = (l.x - centre.x) * k;
        l.y = (l.y - centre.y) * k;
    }
    return face;
}

// The face with pupils (3.5, 3.6) between the eye corners: the face-model
// fit that places the ears starts from them.
inline std::vector<Landmark> withPupils(std::vector<Landmark> face)
{
    const Landmark &outer = find(face, 3, 7), &inner = find(face, 3, 11);
    const float x = (outer.x + inner.x) * 0.5f, y = (outer.y + inner.y) * 0.5f;
    face.push_back({3, 5, x, y});
    face.push_back({3, 6, -x, y});
    return face;
}

// The fixture data set on the given face.
inline fixtures::DetectorDataSet dataSet(const std::vector<Landmark>& face = faceFillingBox())
{
    fixtures::DetectorDataSet set;
    set.landmarks = face;
    return set;
}

}  // namespace coretest
