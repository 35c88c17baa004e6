#pragma once
// Measures the face finder with the cascade currently loaded into its tables,
// searching every sample's whole image the way the classical tracker core's
// full search does.

#include "trainers/Sample.h"

namespace trainers {

struct FaceFinderFigures {
    size_t images = 0;
    size_t faces = 0;       // images with a labelled face
    size_t found = 0;       // faces whose widest box overlaps the face box by at least 0.5
    size_t falseFaces = 0;  // boxes overlapping no face by more than 0.3
    double meanOverlap = 0.0;  // of the found faces
    // Of the found faces, the box against the labelled face's tracker box:
    // centre offset in box sides (mean and standard deviation, x and y) and
    // the log of the side ratio.
    double shiftMean[2] = {0.0, 0.0}, shiftSd[2] = {0.0, 0.0};
    double logScaleMean = 0.0, logScaleSd = 0.0;
    // Faces within the search's pose and occlusion limits, and of those found.
    size_t facesInRange = 0;
    size_t foundInRange = 0;
    double foundInRangeRate() const { return facesInRange ? double(foundInRange) / double(facesInRange) : 0.0; }
    double foundRate() const { return faces ? double(found) / double(faces) : 0.0; }
    double falsePerImage() const { return images ? double(falseFaces) / double(images) : 0.0; }
};

struct FaceFinderSearch {
    // As the tracker's face_detector_sensitivity. The regressions learn from
    // the boxes found at 0.5, though the shipped classical configuration
    // searches at 0.35: boxes found at 0.35 trained them no better.
    float sensitivity = 0.5f;
    float minScale = 0.15f;
    float maxScale = 1.0f;
    int threads = 4;
    // Limits of the faces counted "in range" (degrees; share hidden).
    float maxYaw = 40.0f, maxPitch = 25.0f, maxRoll = 15.0f, maxOcclusion = 0.1f;
};

// Sets the face finder's search constants as the tracker's full search does;
// call before findTrackerFace (they are shared by every thread).
void prepareTrackerSearch(const FaceFinderSearch& search);
// The box the tracker's full search hands its landmark regressions: the
// widest face found, made square. False when none is found.
bool findTrackerFace(const cv::Mat& image, const FaceFinderSearch& search, cv::Rect* box);

FaceFinderFigures checkFaceFinder(const SampleSource& samples, const FaceFinderSearch& search = FaceFinderSearch());

// Intersection over union of two boxes.
double boxOverlap(const cv::Rect& a, const cv::Rect& b);

}  // namespace trainers
