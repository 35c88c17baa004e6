// Per-frame geometry of the face model: deformation, pose, projection, eye
// rotation, feature-point mapping and fitting error.

#include <cmath>
#include <string>

#include "Candide3Model.h"
#include "FDP.h"
#include "MathUtils.h"

namespace OrlithSDK {

namespace {

const float kPi = 3.1415927f;

// Multiplies a row-major 3x3 matrix by a vector.
inline void mulR(const float R[9], const float p[3], float out[3]) {
    out[0] = R[0] * p[0] + R[1] * p[1] + R[2] * p[2];
    out[1] = R[3] * p[0] + R[4] * p[1] + R[5] * p[2];
    out[2] = R[6] * p[0] + R[7] * p[1] + R[8] * p[2];
}

// Counts rows * cols, and 0 for null.
int elements(const CvMat* m) { return m ? m->rows * m->cols : 0; }

}  // namespace

// The longer side divided by the shorter goes on that axis, and the other axis gets 1. Example:
// 640 x 480 gives ax ≈ 1.333 and ay = 1.
void fittingPlaneAspect(int width, int height, float& ax, float& ay) {
    ax = width > height ? float(width) / float(height) : 1.0f;
    ay = height > width ? float(height) / float(width) : 1.0f;
}

// Builds the row-major matrix Ry(r[1]) * Rx(r[0]) * Rz(r[2]). Example: r = {0, kPi, 0} gives
// roughly diag(-1, 1, -1), the model turned half around y.
void Candide3Model::rotationMatrix(const float* r, float R[9]) {
    float cx = std::cos(r[0]), sx = std::sin(r[0]);
    float cy = std::cos(r[1]), sy = std::sin(r[1]);
    float cz = std::cos(r[2]), sz = std::sin(r[2]);
    R[0] = cy * cz + sx * sy * sz;
    R[1] = sx * sy * cz - cy * sz;
    R[2] = sy * cx;
    R[3] = sz * cx;
    R[4] = cx * cz;
    R[5] = -sx;
    R[6] = sx * cy * sz - sy * cz;
    R[7] = sy * sz + sx * cy * cz;
    R[8] = cx * cy;
}

// Computes out = base + basis * values. The fast path needs every matrix to be continuous
// single-channel float with matching sizes, and values must not be out; base may be out, as update
// uses it for action units. Anything else goes to cvGEMM.
void Candide3Model::deform(const CvMat* basis, const CvMat* values, const CvMat* base, CvMat* out) {
    const auto dense = [](const CvMat* m, int rows, int cols) {
        return CV_MAT_TYPE(m->type) == CV_32FC1 && CV_IS_MAT_CONT(m->type) && m->rows == rows && m->cols == cols;
    };
    const int rows = basis->rows, cols = basis->cols;
    // The bases are thousands of rows by a few dozen units: a plain loop is far
    // cheaper than a general matrix product for a single column.
    if (dense(basis, rows, cols) && dense(values, cols, 1) && dense(base, rows, 1) && dense(out, rows, 1) &&
        values != out)
        MathUtils::addMatVec(out->data.fl, base->data.fl, basis->data.fl, values->data.fl, rows, cols);
    else
        cvGEMM(basis, values, 1.0, base, 1.0, out);
}

void Candide3Model::update() {
    if (!baseShape || !shape || !vertices || !projectedVertices) return;

    // Deformation.
    if (shapeUnitBasis && shapeUnitValues)
        deform(shapeUnitBasis, shapeUnitValues, baseShape, shape);
    else
        cvCopy(baseShape, shape);
    if (actionUnitBasis && actionUnitValues) deform(actionUnitBasis, actionUnitValues, shape, shape);

    // Pose: vertices = scale * R * shape + translation.
    float R[9];
    rotationMatrix(rotation, R);
    // A 3x4 matrix [scale * R | translation] is applied to each vertex.
    float T[12] = {scale * R[0], scale * R[1], scale * R[2], translation[0],
                   scale * R[3], scale * R[4], scale * R[5], translation[1],
                   scale * R[6], scale * R[7], scale * R[8], translation[2]};
    CvMat transform = cvMat(3, 4, CV_32FC1, T);
    CvMat src, dst;
    // Three-channel n x 1 views let cvTransform treat each x, y, z triple as one point.
    cvTransform(cvReshape(shape, &src, 3, 0), cvReshape(vertices, &dst, 3, 0), &transform, nullptr);

    // The eyeballs turn: both pupils move by the same model-frame offset.
    float v = eyeRotation[0], h = eyeRotation[1];
    // The offset of a point on a sphere of radius 0.0125, turned by v vertically and h
    // horizontally; it is 0 when both are 0. Example: h = 0.1, v = 0 gives about (0.00125, 0,
    // -0.0000625). R and scale carry it into camera space.
    float o[3] = {0.0125f * std::sin(h) * std::cos(v), -0.0125f * std::sin(v),
                  0.0125f * (std::cos(h) * std::cos(v) - 1.0f)};
    float ro[3];
    mulR(R, o, ro);
    for (int index : {6, 5}) {
        int pv = pointVertex(3, index);
        // An unmapped pupil point gives the offset to vertex 0.
        if (pv < 0 || pv >= vertexCount) pv = 0;
        for (int c = 0; c < 3; ++c) vertices->data.fl[3 * pv + c] += scale * ro[c];
    }

    // Projection.
    const float* V = vertices->data.fl;
    float* P = projectedVertices->data.fl;
    // Pinhole projection: x' = f X / Z. Depth must be non-zero; reset_pose puts the face at a
    // positive Z.
    for (int j = 0; j < vertexCount; ++j) {
        P[2 * j] = focalLength * V[3 * j] / V[3 * j + 2];
        P[2 * j + 1] = focalLength * V[3 * j + 1] / V[3 * j + 2];
    }
}

bool Candide3Model::reset_pose(const FDP* points, float aspect, float rotationY) {
    // Without points, only the rotation and translation are reset. Scale and eye rotation keep
    // their values.
    if (!points) {
        rotation[0] = 0.0f;
        rotation[1] = rotationY;
        rotation[2] = 0.0f;
        translation[0] = translation[1] = translation[2] = 0.0f;
        return true;
    }
    if (!(aspect > 0.0f) || !std::isfinite(aspect) || !referenceShape) return false;
    float ax = aspect > 1.0f ? aspect : 1.0f;
    float ay = aspect < 1.0f ? 1.0f / aspect : 1.0f;
    const float* l = points->getFPPos(3, 5);
    const float* r = points->getFPPos(3, 6);
    // Normalized image positions are mapped to [-ax, ax] with the sign flipped, so x = 0 gives ax
    // and x = 1 gives -ax; y works the same way.
    float XL = (1.0f - 2.0f * l[0]) * ax, YL = (1.0f - 2.0f * l[1]) * ay;
    float XR = (1.0f - 2.0f * r[0]) * ax, YR = (1.0f - 2.0f * r[1]) * ay;
    float dist = std::sqrt((XL - XR) * (XL - XR) + (YL - YR) * (YL - YR));

    int va = pointVertex(3, 5), vb = pointVertex(3, 6);
    if (va < 0 || va >= vertexCount) va = 0;
    if (vb < 0 || vb >= vertexCount) vb = 0;
    const float* ref = referenceShape->data.fl;
    float dx = ref[3 * va] - ref[3 * vb], dy = ref[3 * va + 1] - ref[3 * vb + 1];
    float dm = std::sqrt(dx * dx + dy * dy);
    // The ratio of model eye distance to image eye distance. Example: 0.065 / 0.2 gives k = 0.325
    // and depth 0.325f. Projecting the origin-centred pupils' midpoint, f (k * mid) / (f k)
    // returns the observed midpoint.
    float k = dm / dist;
    // A zero image distance makes k infinite and is refused here. So is k = 0, which happens when
    // both pupil vertices fell back to 0.
    if (!(dist > 0.0f) || !(k > 0.0f) || !std::isfinite(k) || !std::isfinite(XL + XR + YL + YR)) return false;

    rotation[0] = 0.0f;
    rotation[1] = rotationY;
    rotation[2] = 0.0f;
    eyeRotation[0] = eyeRotation[1] = 0.0f;
    translation[0] = k * (XL + XR) / 2.0f;
    translation[1] = k * (YL + YR) / 2.0f;
    translation[2] = focalLength * k;
    return true;
}

// Takes three rotations and then three translations in the internal convention. Unlike
// calculatePose, no kPi is removed.
void Candide3Model::set_pose(const float* pose) {
    if (!pose) return;
    for (int i = 0; i < 3; ++i) {
        rotation[i] = pose[i];
        translation[i] = pose[3 + i];
    }
}

// Searches by brute force, one degree at a time, over 56 vertical (-25..30) by 91 horizontal
// (-45..45) angles per eye. For each it projects the posed pupil vertex plus a sphere offset and
// keeps the angles closest to that eye's target pair.
void Candide3Model::estimate_eye_rotations(const CvMat* pupils, const int* indices) {
    if (!pupils || !shape || CV_MAT_DEPTH(pupils->type) != CV_32F) return;
    // Each index chooses an x, y pair in pupils. The defaults are pairs 0 and 1, and an index
    // outside the list ends the call with nothing changed.
    int idx[2] = {indices ? indices[0] : 0, indices ? indices[1] : 1};
    int pairs = elements(pupils) / 2;
    if (idx[0] < 0 || idx[1] < 0 || idx[0] >= pairs || idx[1] >= pairs) return;

    int vert[2] = {pointVertex(3, 5), pointVertex(3, 6)};
    float S[2][3], target[2][2];
    for (int e = 0; e < 2; ++e) {
        if (vert[e] < 0 || vert[e] >= vertexCount) vert[e] = 0;
        for (int c = 0; c < 3; ++c) S[e][c] = shape->data.fl[3 * vert[e] + c];
        target[e][0] = pupils->data.fl[2 * idx[e]];
        target[e][1] = pupils->data.fl[2 * idx[e] + 1];
    }

    float R[9];
    rotationMatrix(rotation, R);
    const float toRad = kPi / 180.0f;
    float best[2] = {0.0f, 0.0f};
    float bestV[2] = {0.0f, 0.0f}, bestH[2] = {0.0f, 0.0f};
    bool found[2] = {false, false};
    // The sines and cosines of the horizontal angles are computed once instead of for each
    // vertical step.
    float sinH[91], cosH[91];
    for (int hd = -45; hd <= 45; ++hd) {
        sinH[hd + 45] = std::sin(float(hd) * toRad);
        cosH[hd + 45] = std::cos(float(hd) * toRad);
    }
    for (int vd = -25; vd <= 30; ++vd) {
        float v = float(vd) * toRad;
        const float sinV = std::sin(v), cosV = std::cos(v);
        for (int hd = -45; hd <= 45; ++hd) {
            float h = float(hd) * toRad;
            float o[3] = {0.012f * sinH[hd + 45] * cosV, 0.0035f - 0.012f * sinV,
                          0.012f * cosH[hd + 45] * cosV - 0.007f};
            for (int e = 0; e < 2; ++e) {
                float p[3] = {S[e][0] + o[0], S[e][1] + o[1], S[e][2] + o[2]};
                float q[3];
                mulR(R, p, q);
                float X = scale * q[0] + translation[0];
                float Y = scale * q[1] + translation[1];
                float Z = scale * q[2] + translation[2];
                float px = focalLength * X / Z - target[e][0];
                float py = focalLength * Y / Z - target[e][1];
                float d = std::sqrt(px * px + py * py);
                // A NaN distance leaves found false, so the next candidate replaces it.
                if (!found[e] || d < best[e]) {
                    found[e] = !std::isnan(d);
                    best[e] = d;
                    bestV[e] = v;
                    bestH[e] = h;
                }
            }
        }
    }

    // The head's yaw in degrees, relative to the line of sight to the face. Beyond -15 only eye 0
    // (point 3.5) is used, beyond 15 only eye 1 (point 3.6), and between them the two results are
    // averaged.
    float yaw = (rotation[1] - kPi - std::atan2(translation[0], translation[2])) * 180.0f / kPi;
    if (yaw < -15.0f) {
        eyeRotation[0] = bestV[0];
        eyeRotation[1] = bestH[0];
    } else if (yaw > 15.0f) {
        eyeRotation[0] = bestV[1];
        eyeRotation[1] = bestH[1];
    } else {
        eyeRotation[0] = (bestV[0] + bestV[1]) / 2.0f;
        eyeRotation[1] = (bestH[0] + bestH[1]) / 2.0f;
    }
}

// Converts projected coordinates to [0, 1] texture space and flips y. Example: aspect 1.333 with
// px = 0 gives u = 0.5. The returned buffer belongs to the model and is overwritten by the next
// call.
float* Candide3Model::getTexCoord(float aspect) {
    if (!texCoordBuffer || !projectedVertices || !shape) return nullptr;
    int n = shape->rows / 3;
    const float* P = projectedVertices->data.fl;
    float* out = texCoordBuffer->data.fl;
    for (int j = 0; j < n; ++j) {
        float px = P[2 * j], py = P[2 * j + 1];
        if (aspect >= 1.0f) {
            out[2 * j] = (aspect + px) / (2.0f * aspect);
            out[2 * j + 1] = 1.0f - (py + 1.0f) / 2.0f;
        } else {
            out[2 * j] = (px + 1.0f) / 2.0f;
            out[2 * j + 1] = 1.0f - (aspect * py + 1.0f) / 2.0f;
        }
    }
    return out;
}

float* Candide3Model::getTexCoordStatic() {
    // Readers take two values per vertex: a list that does not cover every
    // vertex is not handed out.
    if (!fileTexCoords || elements(fileTexCoords) < 2 * vertexCount) return nullptr;
    return fileTexCoords->data.fl;
}

// Copies only the point-to-vertex mapping. Positions in out are not touched.
void Candide3Model::setFDPIndices(FDP* out) const {
    if (!out || !pointMap) return;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            std::string surf;
            int vert = -1;
            if (pointMap->getFPSurfVert(g, i, surf, vert)) out->setFPSurfVert(g, i, surf, vert);
        }
}

void Candide3Model::calculateFDP(FDP* out, int width, int height, const CvMat* data, bool is3D) const {
    if (!out || !data || !pointMap || CV_MAT_DEPTH(data->type) != CV_32F) return;
    if (!is3D && (width < 1 || height < 1)) return;
    float ax = 1.0f, ay = 1.0f;
    if (!is3D) fittingPlaneAspect(width, height, ax, ay);
    // The vertex count comes from the data's size. Points whose vertex lies outside it are
    // skipped.
    const int n = elements(data) / (is3D ? 3 : 2);
    const float* d = data->data.fl;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            int v = pointVertex(g, i);
            if (v < 0 || v >= n) continue;
            if (is3D)
                out->setFPPos(g, i, d[3 * v], d[3 * v + 1], d[3 * v + 2]);
            else
                out->setFPPos(g, i, 0.5f - 0.5f * d[2 * v] / ax, 0.5f + 0.5f * d[2 * v + 1] / ay, 0.0f);
        }
}

float Candide3Model::calculateFittingError(const FDP* points, int width, int height, float norm) const {
    FDP temp;
    // temp takes this model's mapping, then the current projected positions in normalized image
    // units.
    setFDPIndices(&temp);
    calculateFDP(&temp, width, height, projectedVertices, false);
    float sum = 0.0f;
    int count = 0;
    if (points)
        for (int g = 2; g <= 15; ++g) {
            // Groups 13 and 15 are left out of the error.
            if (g == 13 || g == 15) continue;
            for (int i = 1; i <= FDP::groupSize(g); ++i) {
                if (!points->FPIsDefined(g, i) || !temp.FPIsDefined(g, i)) continue;
                const float* a = points->getFPPos(g, i);
                const float* b = temp.getFPPos(g, i);
                // The distance in pixels is divided by norm and then averaged. If no point is
                // defined in both sets, count is 0 and the result is 0/0, a NaN.
                float dx = (a[0] - b[0]) * float(width), dy = (a[1] - b[1]) * float(height);
                sum += std::sqrt(dx * dx + dy * dy) / norm;
                ++count;
            }
        }
    return sum / float(count);
}

void Candide3Model::calculatePose(float* rotationOut, float* translationOut, float* point71Out) const {
    if (rotationOut) {
        rotationOut[0] = rotation[0];
        // The y rotation is reported without the initial kPi, so the starting pose reads 0.
        rotationOut[1] = rotation[1] - kPi;
        rotationOut[2] = rotation[2];
    }
    if (translationOut)
        for (int i = 0; i < 3; ++i) translationOut[i] = translation[i];
    if (point71Out) {
        int v = pointVertex(7, 1);
        for (int i = 0; i < 3; ++i)
            point71Out[i] = (v >= 0 && v < vertexCount && vertices) ? vertices->data.fl[3 * v + i] : 0.0f;
    }
}

void Candide3Model::setFDPPointVisibility(const FDP* in, FDP& out) const {
    if (!in) return;
    // out starts as a full copy of in. Points are then only ever switched off, never added.
    out = *in;
    if (!pointMap || !faces || !vertices || faces->rows < 3) return;
    const int* tri = faces->data.i;
    const int triangles = faces->rows / 3;
    const float* V = vertices->data.fl;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            int v = pointVertex(g, i);
            if (v < 0) continue;
            // Averages the unit normals of all triangles that touch the point's vertex, using the
            // posed vertices. A vertex in no triangle keeps its point as it was.
            float mean[3] = {0.0f, 0.0f, 0.0f};
            int count = 0;
            for (int t = 0; t < triangles; ++t) {
                int a = tri[3 * t], b = tri[3 * t + 1], c = tri[3 * t + 2];
                if (a != v && b != v && c != v) continue;
                float e1[3], e2[3], nrm[3];
                for (int k = 0; k < 3; ++k) {
                    e1[k] = V[3 * b + k] - V[3 * a + k];
                    e2[k] = V[3 * c + k] - V[3 * a + k];
                }
                cross(nrm, e1, e2);
                normalize(nrm);
                for (int k = 0; k < 3; ++k) mean[k] += nrm[k];
                ++count;
            }
            if (count == 0) continue;
            for (float& m : mean) m /= float(count);
            // The elevation of the mean normal above the xy plane. Example: (0, 0, 1) gives about
            // 1.571, above both thresholds, so the point stays.
            float elevation = std::atan2(mean[2], std::sqrt(mean[0] * mean[0] + mean[1] * mean[1]));
            bool narrow = (g == 3 && (i == 7 || i == 12)) || (g == 8 && (i == 5 || i == 6));
            // 0.785 rad (about 45 degrees) applies to points 3.7, 3.12, 8.5 and 8.6, and about 60
            // degrees to all others. A point whose elevation is below its threshold is marked
            // undefined.
            float threshold = narrow ? 0.785f : 1.0466667f;
            if (threshold > elevation) {
                FeaturePoint p = in->getFP(g, i);
                p.defined = 0;
                out.setFP(g, i, p);
            }
        }
}

}  // namespace OrlithSDK
