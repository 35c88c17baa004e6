#pragma once
// Everything one rendered image shows: camera, faces with their looks and
// states, occluders, light, background and the camera's imperfections.
// A scene is plain data; rendering it is deterministic.

#include "FaceWorld/HeadModel.h"
#include "FaceWorld/Vec3.h"

#include <cstdint>
#include <vector>

namespace faceworld {

enum HairStyle { HAIR_BALD, HAIR_SHORT, HAIR_MEDIUM, HAIR_LONG, HAIR_STYLE_COUNT };
enum BeardStyle { BEARD_NONE, BEARD_STUBBLE, BEARD_FULL };

struct Mole {
    Vec3 position;  // on the neutral head, model frame
    double radius;
    double darkness;  // 0..1
};

// How one person looks. Colours are linear RGB in 0..1.
struct Appearance {
    Vec3 skin{0.55, 0.38, 0.30};
    double skinNoise = 0.08;  // blotchiness
    double redness = 0.3;     // cheeks, nose, ears
    Vec3 lip{0.45, 0.18, 0.16};
    Vec3 hair{0.06, 0.04, 0.03};
    int hairStyle = HAIR_SHORT;
    double hairline = 0.0;  // metres, + higher forehead
    double hairVolume = 1.0;
    Vec3 brow{0.05, 0.035, 0.025};
    double browThickness = 1.0;
    double browDensity = 0.9;
    int beard = BEARD_NONE;
    Vec3 iris{0.15, 0.09, 0.04};
    double irisRadius = 0.0060;   // metres on the eyeball
    double pupilRadius = 0.0018;  // metres on the eyeball
    double eyeShadow = 0.0;       // make-up darkening of the upper lids
    Vec3 eyeShadowColour{0.2, 0.1, 0.15};
    bool glasses = false;
    Vec3 frame{0.05, 0.05, 0.05};
    double lensWidth = 0.025, lensHeight = 0.018;
    double lensSquareness = 2.5;  // superellipse exponent
    Vec3 lensTint{0.5, 0.55, 0.6};
    double lensAlpha = 0.15;
    Vec3 clothing{0.2, 0.25, 0.4};
    bool torso = true;
    std::vector<Mole> moles;
    uint64_t textureSeed = 1;
};

// Pose, shape and expression of a face in one frame.
struct FaceState {
    // Head rotation as the face model holds it (R = Ry Rx Rz): a face looking
    // into the camera has (0, pi, 0).
    double rotation[3] = {0, 3.14159265358979323846, 0};
    double translation[3] = {0, 0, 0.6};  // camera space, metres
    double su[SHAPE_UNIT_COUNT] = {};
    double au[ACTION_UNIT_COUNT] = {};
    double gaze[2] = {0, 0};  // eye rotation: [0] vertical (+ down), [1] horizontal (+ to the left), radians
};

struct Face {
    Appearance look;
    FaceState state;
};

enum OccluderKind { OCCLUDER_HAND, OCCLUDER_ELLIPSE, OCCLUDER_BAR };

// Something in front of the faces. Camera space.
struct Occluder {
    int kind = OCCLUDER_HAND;
    Vec3 centre{0, 0, 0.5};
    double size = 0.08;   // metres
    double angle = 0;     // in-plane rotation, radians
    double tilt = 0;      // out-of-plane tilt, radians
    Vec3 colour{0.5, 0.35, 0.28};
};

struct Light {
    Vec3 direction{0.3, 0.4, -1.0};  // camera space, from the scene towards the light
    Vec3 colour{1.0, 0.97, 0.92};
    Vec3 ambient{0.25, 0.26, 0.28};
    double specular = 0.25;
};

enum BackgroundKind { BG_GRADIENT, BG_NOISE, BG_CLUTTER, BG_STRIPES, BG_INTERIOR, BG_KIND_COUNT };

struct Background {
    int kind = BG_GRADIENT;
    uint64_t seed = 1;
};

struct CameraEffects {
    double blurSigma = 0;      // pixels, Gaussian
    double motionLength = 0;   // pixels, line blur
    double motionAngle = 0;    // radians
    double noiseSigma = 0;     // 8-bit levels
    double gamma = 1.0;        // applied to 0..1 values
    double contrast = 1.0;
    double brightness = 0.0;   // 8-bit levels
    Vec3 colourBalance{1, 1, 1};
    int jpegQuality = 0;       // 0 = none, else 1..100
    bool grey = false;
    uint64_t noiseSeed = 1;
};

struct Scene {
    int width = 640;
    int height = 480;
    // Focal length in units of half the shorter image side, as the tracker's
    // camera_focus setting.
    double focal = 3.0;
    int supersample = 2;  // samples per pixel side
    std::vector<Face> faces;
    std::vector<Occluder> occluders;
    Light light;
    Background background;
    CameraEffects effects;
};

}  // namespace faceworld
