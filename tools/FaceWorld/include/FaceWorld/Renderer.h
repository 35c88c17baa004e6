#pragma once
// Z-buffered triangle rasteriser for face-world scenes, with the exact labels
// of every face it draws.

#include "FaceWorld/Scene.h"

#include <opencv2/core.hpp>

#include <vector>

namespace faceworld {

enum Visibility {
    HIDDEN_BY_HEAD = 0,  // turned away or behind another part of the same head
    VISIBLE = 1,
    COVERED = 2  // in view of the head but behind hair, glasses, a hand, another face...
};

struct PointLabel {
    int group;
    int index;
    double x, y;  // pixels, origin at the centre of the top-left pixel, y down
    int visibility;
};

struct FaceLabel {
    // Head rotation as the tracker reports it: rotation about x, y - pi and z,
    // radians; translation in camera space, metres.
    double rotation[3];
    double translation[3];
    std::vector<double> su, au;
    double gaze[2];        // eye rotation [0] vertical, [1] horizontal, radians
    Vec3 gazeDirection;    // camera space unit vector (x to the image's left, y up, z away)
    double eyeOpen[2];     // eye of 3.5, eye of 3.6: 1 open .. 0 closed
    double pupil[2][2];    // pixel centres of 3.5 and 3.6
    double irisRadius[2];  // pixels
    double pupilRadius[2]; // pixels
    double box[4];         // square face box x, y, w, h (pixels) from eyes, nose and mouth
    double bounds[4];      // x0, y0, x1, y1 of the projected face points (no ears)
    std::vector<PointLabel> points;  // every mapped point, in group, index order
};

struct RenderResult {
    cv::Mat image;  // CV_8UC3 (BGR) or CV_8UC1 when the scene asks for grey
    std::vector<FaceLabel> labels;
};

// An empty result (no image, no labels) for a scene without pixels, with
// more than 2^26 of them, or with more than 1000 faces or occluders.
RenderResult render(const Scene& scene);

// Labels alone (no image, no occlusion test: visibility from surface facing
// only). Used where pixels are not needed.
FaceLabel projectFace(const Scene& scene, const Face& face);

}  // namespace faceworld
