// Full-frame cascade search and optical-flow box tracking on 640 x 480 frames.

#include "N3FaceFinder.h"

#include "fixtures/FaceFinderCascadeWriter.h"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <vector>

using namespace OrlithSDK;

namespace {

// Times three parts of N3FaceFinder on 640 x 480 frames: the full-frame search, the fast re-check
// around one box, and optical-flow box tracking. The first two use a synthetic cascade that
// detects a dark square. It is loaded once into the finder's static state, and any failure aborts
// the program. The search is run at three minimum scales, after setting static search parameters.
// The re-check is done with a box at the drawn square and with one far from it. Tracking follows a
// 3 x 3 grid of points between a blurred noise frame and a copy zoomed by 1.05 and shifted by (3,
// -2).
void loadCascade()
{
    static const bool loaded = fixtures::loadIntoFaceFinder(fixtures::darkSquareCascade());
    if (!loaded)
        std::abort();
}

// A frame with some structure: soft noise and one face-like dark square.
cv::Mat frame()
{
    cv::Mat noise(480, 640, CV_8UC1);
    cv::RNG rng(3);
    // Values in 150..230, blurred with sigma 1.5, give a bright, softly textured background around
    // the dark square.
    rng.fill(noise, cv::RNG::UNIFORM, 150, 230);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    fixtures::drawDarkSquare(noise, 360, 220, 80);
    return noise;
}

void BM_findFacesRASW(benchmark::State& state)
{
    loadCascade();
    cv::Mat img = frame();
    IplImage header = cvIplImage(img);
    // The argument is in hundredths: 10 gives a minimum scale of 0.10.
    const float minScale = static_cast<float>(state.range(0)) / 100.0f;
    // These settings are static members, so they are set before the timing loop and apply to every
    // call.
    N3FaceFinder::m_qc = 15.0f;
    N3FaceFinder::m_ol = 0.3f;
    N3FaceFinder::m_k = 3;
    std::vector<CvRect> boxes(128);
    int found = 0;
    for (auto _ : state) {
        // 128 is the capacity of boxes. The count from the last iteration is reported as the faces
        // counter.
        found = N3FaceFinder::findFacesRASW(&header, boxes.data(), 128, minScale, 1.0f, nullptr, -1.0f);
        benchmark::DoNotOptimize(boxes.data());
    }
    state.counters["faces"] = found;
}
BENCHMARK(BM_findFacesRASW)->Arg(10)->Arg(15)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_findFaceFast(benchmark::State& state)
{
    loadCascade();
    cv::Mat img = frame();
    IplImage header = cvIplImage(img);
    for (auto _ : state) {
        // The box is rebuilt each iteration so every call starts from the same box. Argument 0
        // puts it at x 290 and -250 at x 40.
        CvRect box = cvRect(290 + static_cast<int>(state.range(0)), 150, 160, 160);
        benchmark::DoNotOptimize(N3FaceFinder::findFaceFast(&header, &box));
    }
}
// At the face, and far from it (all 15 crops examined).
BENCHMARK(BM_findFaceFast)->Arg(0)->Arg(-250)->Unit(benchmark::kMicrosecond);

void BM_trackFace(benchmark::State& state)
{
    cv::Mat noise(480, 640, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat previous;
    cv::GaussianBlur(noise, previous, cv::Size(0, 0), 2.0);
    // A 1.05 zoom around the frame centre. The two lines below add 3 pixels right and 2 up to the
    // translation.
    cv::Mat shift = cv::getRotationMatrix2D(cv::Point2f(320, 240), 0.0, 1.05);
    shift.at<double>(0, 2) += 3;
    shift.at<double>(1, 2) -= 2;
    cv::Mat current;
    cv::warpAffine(previous, current, shift, previous.size());
    IplImage cur = cvIplImage(current), prev = cvIplImage(previous);

    const CvRect start = cvRect(250, 170, 140, 140);
    std::vector<CvPoint2D32f> points;
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i)
            points.push_back(cvPoint2D32f(start.x + start.width * i / 4.0f, start.y + start.height * j / 4.0f));
    for (auto _ : state) {
        // The box is reset every iteration, so each trackFace call starts from the same rectangle.
        CvRect box = start;
        benchmark::DoNotOptimize(N3FaceFinder::trackFace(&cur, &prev, points.data(), 9, box));
    }
}
BENCHMARK(BM_trackFace)->Unit(benchmark::kMicrosecond);

}  // namespace
