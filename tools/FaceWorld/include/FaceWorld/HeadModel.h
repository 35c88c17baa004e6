#pragma once
// The procedural head of the face world: a triangle mesh of the skin and both
// ears, built from smooth shapes of our own, with linear shape units
// (identity) and action units (expression), separate eyeballs that turn for
// gaze, and the feature-point map that ties the tracker's points to vertices.
//
// Model frame: metres, x towards the subject's left, y up, z forward (out of
// the face), origin midway between the pupils. It is the frame in which the
// face-model loader holds the written file, so posing this model exactly as
// the loader's geometry does gives the same vertices.

#include "FaceWorld/Vec3.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace faceworld {

// Shape units, in file order.
enum ShapeUnit {
    SU_FACE_WIDTH,
    SU_FACE_LENGTH,
    SU_JAW_WIDTH,
    SU_CHIN_FORWARD,
    SU_NOSE_LENGTH,
    SU_NOSE_WIDTH,
    SU_NOSE_BRIDGE,
    SU_EYE_SPACING,
    SU_EYE_SIZE,
    SU_EYE_HEIGHT,
    SU_MOUTH_WIDTH,
    SU_LIP_THICKNESS,
    SU_BROW_HEIGHT,
    SU_FOREHEAD_SLOPE,
    SU_CHEEKBONES,
    SU_EAR_SIZE,
    SU_HEAD_DEPTH,
    SHAPE_UNIT_COUNT
};

// Action units, in file order. Eye closure 1 shuts the eye, negative values
// open it wider.
enum ActionUnit {
    AU_JAW_DROP,
    AU_LIP_STRETCH,
    AU_LIP_CORNER_RAISE,
    AU_LIP_CORNER_DEPRESS,
    AU_UPPER_LIP_RAISE,
    AU_LOWER_LIP_DEPRESS,
    AU_LIP_PUCKER,
    AU_BROW_RAISE,
    AU_BROW_LOWER,
    AU_EYE_CLOSURE_LEFT,   // eye of point 3.5
    AU_EYE_CLOSURE_RIGHT,  // eye of point 3.6
    ACTION_UNIT_COUNT
};

const char* shapeUnitName(int su);
const char* actionUnitName(int au);

enum class Part : uint8_t { Skin, Ear };

struct FeatureVertex {
    int group;
    int index;
    int vertex;
};

class HeadModel {
public:
    // Eyeball radius; the pupil turns on this sphere, as the model's eye
    // rotation assumes.
    static constexpr double kEyeRadius = 0.0125;
    // The loader moves both pupil vertices this far forward; the file holds
    // them this far back so that the loaded model matches this one.
    static constexpr double kPupilFileOffset = 0.006;

    std::vector<Vec3> vertices;  // neutral shape
    std::vector<std::array<int, 3>> triangles;  // (b - a) x (c - a) points into the head
    std::vector<Part> trianglePart;
    std::vector<float> cavity;  // 0 open surface .. 1 deep fold, per vertex
    std::vector<std::vector<Vec3>> shapeUnits;   // [unit][vertex] displacement for value 1
    std::vector<std::vector<Vec3>> actionUnits;  // [unit][vertex]
    std::vector<FeatureVertex> points;  // in group, index order
    int pupilVertex[2] = {-1, -1};      // eye of 3.5 (left), eye of 3.6 (right)
    int skinVertexCount = 0;            // the skin grid comes first
    // Skin grid: vertex of (row, column) for the hair shell; rows run from
    // the chin up, columns around the head.
    int gridRows = 0, gridCols = 0;
    std::vector<int> grid;
    std::vector<double> gridTheta;  // column angle, radians, 0 = forward, + = left
    // Lid margins of each eye (0 left, 1 right), upper and lower, from the
    // inner to the outer corner.
    std::vector<int> lidMargin[2][2];

    // Vertex of feature point g.i, -1 when unmapped.
    int vertexOf(int group, int index) const;
    // Neutral shape deformed by the unit values (null = all 0).
    void deform(const double* su, const double* au, std::vector<Vec3>& out) const;

    // The face-model file and the feature-point file (path is written on the
    // version line, as the format's writers do).
    std::string modelFileText() const;
    std::string featurePointFileText(const std::string& path) const;

    // The pose model: only the feature-point vertices, with the few units
    // that change the head's outline most, so that fitting the pose does not
    // trade rotation for shape.
    static const std::vector<int>& poseShapeUnits();
    static const std::vector<int>& poseActionUnits();
    std::string poseModelFileText() const;
    std::string poseFeaturePointFileText(const std::string& path) const;
};

// Builds the head. Deterministic: it takes no random input.
const HeadModel& headModel();

}  // namespace faceworld
