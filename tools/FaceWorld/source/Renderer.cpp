// Rasteriser: builds the scene's triangles in camera space, draws them into a
// depth buffer (several samples per pixel), shades the samples with
// procedural textures, composes them over the background and applies the
// camera's imperfections. Labels come from the same geometry.

#include "FaceWorld/Renderer.h"

#include "FaceWorld/Random.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace faceworld {

namespace {

// Depths start at infinity so that the first finite depth at a sample always passes the strict
// less-than test in rasterise.
const double kPi = 3.14159265358979323846;
const float kFar = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- noise

inline uint32_t hashInts(int x, int y, int z, uint32_t seed)
{
    // Mixes the seed and the three lattice coordinates into one 32-bit word with multiplies,
    // rotations and xors. The closing xor-shift and multiply rounds fold the high bits into the
    // low bits, so neighbouring cells get values that differ.
    uint32_t h = seed * 0x9E3779B1u;
    h ^= uint32_t(x) * 0x85EBCA77u;
    h = (h << 13) | (h >> 19);
    h ^= uint32_t(y) * 0xC2B2AE3Du;
    h = (h << 11) | (h >> 21);
    h ^= uint32_t(z) * 0x27D4EB2Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// Maps the whole unsigned range linearly onto -1..1: a hash of 0 gives -1 and 4294967295 gives 1.
inline double hashUnit(int x, int y, int z, uint32_t seed) { return hashInts(x, y, z, seed) * (2.0 / 4294967295.0) - 1.0; }

// Smooth value noise in -1..1.
double noise3(double x, double y, double z, uint32_t seed)
{
    // The floors pick the lattice cell that contains the point. The fractions tx, ty and tz are
    // measured from its lower corner, so each lies in 0..1, negative coordinates included.
    const double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    const int ix = int(fx), iy = int(fy), iz = int(fz);
    double tx = x - fx, ty = y - fy, tz = z - fz;
    // The fade 3t² - 2t³ has zero slope at both corners, so neighbouring cells join without
    // creases. For example, t = 0.25 becomes 0.15625 and t = 0.5 stays 0.5.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    tz = tz * tz * (3 - 2 * tz);
    double c[2][2];
    // Trilinear blend of the eight corner hashes. It blends along x on each of the four y/z edges,
    // then along y, then along z. Every step is a convex mix, so the result stays within -1..1.
    for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy) {
            const double a = hashUnit(ix, iy + dy, iz + dz, seed), b = hashUnit(ix + 1, iy + dy, iz + dz, seed);
            c[dz][dy] = a + (b - a) * tx;
        }
    const double p = c[0][0] + (c[0][1] - c[0][0]) * ty;
    const double q = c[1][0] + (c[1][1] - c[1][0]) * ty;
    return p + (q - p) * tz;
}

// Sums octaves of noise3. Each octave halves the amplitude, multiplies the frequency by 2.03 and
// takes its own seed (seed + 101·o), so the octaves do not line up. Dividing by the amplitude
// total keeps the result in -1..1. For three octaves the divisor is 1 + 0.5 + 0.25 = 1.75.
double fbm(const Vec3& p, double freq, int octaves, uint32_t seed)
{
    double sum = 0, amp = 1, norm = 0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * noise3(p.x * freq, p.y * freq, p.z * freq, seed + uint32_t(o) * 101u);
        norm += amp;
        amp *= 0.5;
        freq *= 2.03;
    }
    return sum / norm;
}

// ---------------------------------------------------------------- layout

// Neutral positions of the features the textures draw, taken from the model.
struct Layout {
    // Brow x values ascend so interp can scan them; skinAlbedo looks them up by |x|, so one side
    // serves both.
    double browX[5], browY[5];     // left brow, inner to outer
    double upperLipX[4], upperLipY[4];  // centre to corner
    double lowerLipX[3], lowerLipY[3];
    double mouthY, mouthHalf;
    double eyeInner, eyeOuter, eyeY;
    // Seventeen heights taken at evenly spaced x from eyeInner (sample 0) to eyeOuter (sample 16).
    double upperMargin[17], lowerMargin[17];  // lid margins sampled along the eye
    double nostrilX, nostrilY;
    double chinY;
};

// Piecewise-linear lookup through (xs, ys), held flat beyond both ends, with xs taken in ascending
// order. Example: xs = {0, 1, 2}, ys = {0, 10, 30}, x = 1.5 stops at k = 2 with t = 0.5 and gives
// 20. Two equal neighbouring xs never cause a division, because any x at or below xs[k-1] has
// already returned one step earlier.
double interp(const double* xs, const double* ys, int n, double x)
{
    if (x <= xs[0])
        return ys[0];
    for (int k = 1; k < n; ++k)
        if (x <= xs[k]) {
            const double t = (x - xs[k - 1]) / (xs[k] - xs[k - 1]);
            return ys[k - 1] + (ys[k] - ys[k - 1]) * t;
        }
    return ys[n - 1];
}

// Built from the undeformed model on the first call and then shared. The language runs the
// initialiser of a function-local static only once, even when several threads make the first call
// together.
const Layout& layout()
{
    static const Layout L = [] {
        const HeadModel& m = headModel();
        Layout l{};
        // Position of the model vertex at a given (group, index) pair, as resolved by the model's
        // vertexOf.
        auto P = [&](int g, int i) { return m.vertices[m.vertexOf(g, i)]; };
        const int brow[5][2] = {{4, 1}, {14, 1}, {4, 3}, {14, 3}, {4, 5}};
        for (int k = 0; k < 5; ++k) {
            l.browX[k] = P(brow[k][0], brow[k][1]).x;
            l.browY[k] = P(brow[k][0], brow[k][1]).y;
        }
        const int up[4][2] = {{8, 1}, {8, 10}, {8, 5}, {8, 3}};
        for (int k = 0; k < 4; ++k) {
            // Lip x values are stored as distances from the midline, matching the |p.x| that
            // skinAlbedo looks them up with.
            l.upperLipX[k] = std::fabs(P(up[k][0], up[k][1]).x);
            l.upperLipY[k] = P(up[k][0], up[k][1]).y;
        }
        const int lo[3][2] = {{8, 2}, {8, 7}, {8, 3}};
        for (int k = 0; k < 3; ++k) {
            l.lowerLipX[k] = std::fabs(P(lo[k][0], lo[k][1]).x);
            l.lowerLipY[k] = P(lo[k][0], lo[k][1]).y;
        }
        l.mouthY = P(2, 2).y;
        l.mouthHalf = P(8, 3).x;
        l.eyeInner = P(3, 11).x;
        l.eyeOuter = P(3, 7).x;
        l.eyeY = P(3, 11).y;
        // Lid margins of the left eye, sampled evenly along it.
        for (int side = 0; side < 2; ++side) {
            // Side 0 of the margin list fills upperMargin and side 1 fills lowerMargin. interp
            // expects the vertices' x values to ascend along the list.
            const std::vector<int>& mv = m.lidMargin[0][side];
            std::vector<double> xs, ys;
            for (int v : mv) {
                xs.push_back(m.vertices[v].x);
                ys.push_back(m.vertices[v].y);
            }
            for (int k = 0; k < 17; ++k) {
                // k = 0 lands on eyeInner, k = 16 on eyeOuter, and k = 8 halfway between them.
                const double x = l.eyeInner + (l.eyeOuter - l.eyeInner) * k / 16.0;
                (side == 0 ? l.upperMargin : l.lowerMargin)[k] = interp(xs.data(), ys.data(), int(xs.size()), x);
            }
        }
        l.nostrilX = 0.5 * (P(9, 5).x + 0.0);
        // Nostril centre taken at 85% of the vertex's x, so it moves toward the midline, but never
        // closer than 0.005 to it.
        l.nostrilX = std::max(0.005, P(9, 5).x * 0.85);
        l.nostrilY = P(9, 5).y + 0.001;
        l.chinY = P(13, 17).y;
        return l;
    }();
    return L;
}

// Hairline height (model frame y) at column angle theta for a look.
double hairlineY(double theta, const Appearance& a)
{
    // Works in degrees of |theta|, so both sides of the head share one profile. Below 50° the line
    // drops slightly along a parabola, from 0.060 to 0.048. From 50° to 100° it blends to 0.014
    // for short styles or -0.035 for long and medium ones. Past 100° it reaches the back value by
    // 140° and then stays there. The pieces meet at 50° and 100°, so the line has no steps.
    // Example: a short style at 75° gives a halfway blend of 0.048 and 0.014, that is 0.031.
    const double t = std::fabs(theta) / (kPi / 180.0);
    const bool longHair = a.hairStyle == HAIR_LONG || a.hairStyle == HAIR_MEDIUM;
    double y;
    if (t < 50)
        y = 0.060 - 0.012 * (t / 50) * (t / 50);
    else if (t < 100)
        y = mix(0.048, longHair ? -0.035 : 0.014, (t - 50) / 50);
    else
        y = mix(longHair ? -0.035 : 0.014, a.hairStyle == HAIR_LONG ? -0.11 : -0.065, std::min(1.0, (t - 100) / 40));
    // The look's hairline value shifts the whole curve up or down.
    return y + a.hairline;
}

// Angle around the vertical axis, measured about a point 0.085 behind the model origin. It is 0
// straight ahead on +z and approaches ±π at the back of the head.
double headTheta(const Vec3& p) { return std::atan2(p.x, p.z + 0.085); }

// ---------------------------------------------------------------- meshes

enum Material : uint8_t { M_SKIN, M_EAR, M_EYE, M_TEETH, M_HAIR, M_FRAME, M_HAND, M_OBJECT, M_TORSO };

// One triangle with indices into the Mesh arrays. face is -1 for occluders. sub holds the eye
// number for eye triangles and the occluder number for occluders; it is 0 for everything else.
struct Tri {
    int v[3];
    uint8_t material;
    int16_t face;  // owning face, -1 none
    uint16_t sub;  // eye index, occluder index
};

// Parallel per-vertex arrays: entry i of each array describes vertex i. add appends to all of them
// together, so they always have the same length. tex holds whatever coordinates the material's
// texture reads. For head and hair vertices that is the neutral model position, for eyes the
// eye-local direction, for strips the along/across coordinates, and for the torso its
// untransformed position.
struct Mesh {
    std::vector<Vec3> pos;  // camera space
    std::vector<Vec3> nrm;
    std::vector<Vec3> tex;
    std::vector<float> ao;
    std::vector<float> blotch;  // slow skin colour variation
    std::vector<Tri> tris;

    int add(const Vec3& p, const Vec3& n, const Vec3& t, float a = 0, float b = 0)
    {
        pos.push_back(p);
        nrm.push_back(n);
        tex.push_back(t);
        ao.push_back(a);
        blotch.push_back(b);
        return int(pos.size()) - 1;
    }
};

// True only for this face's own skin, ears, eyes and teeth. Its hair, glasses and torso count as
// covering surfaces, both in the self targets and in label visibility.
bool ownHead(const Tri& t, int face)
{
    return t.face == face && (t.material == M_SKIN || t.material == M_EAR || t.material == M_EYE || t.material == M_TEETH);
}

// Posed face: model-frame geometry of one face and its transform.
struct PosedFace {
    // Output of the model's deform for this face's shape and action units, indexed like the
    // model's vertices.
    std::vector<Vec3> shape;     // deformed model-frame vertices (pupils at rest)
    std::vector<Vec3> normals;   // model frame, outward
    Mat3 R;
    Vec3 t;
    // Takes eye-local directions, where +z is the line of sight, into the model frame.
    Mat3 gaze;                   // eye-local to model frame
    Vec3 eyeCentre[2];
    Vec3 pupil[2];               // model frame, turned by the gaze
    // Model frame to camera space: first the head rotation, then the translation.
    Vec3 toCamera(const Vec3& p) const { return R * p + t; }
};

PosedFace pose(const Face& face)
{
    const HeadModel& m = headModel();
    PosedFace f;
    m.deform(face.state.su, face.state.au, f.shape);
    // Accumulates unnormalised triangle normals at each corner, so larger triangles weigh more.
    // They are subtracted because the model's winding makes (b - a) x (c - a) point inwards, and
    // subtracting leaves the sum pointing outwards.
    f.normals.assign(f.shape.size(), Vec3());
    for (const auto& tr : m.triangles) {
        const Vec3 n = cross(f.shape[tr[1]] - f.shape[tr[0]], f.shape[tr[2]] - f.shape[tr[0]]);
        for (int k = 0; k < 3; ++k)
            f.normals[tr[k]] -= n;
    }
    for (Vec3& n : f.normals)
        n = normalize(n);
    f.R = headRotation(face.state.rotation[0], face.state.rotation[1], face.state.rotation[2]);
    f.t = Vec3(face.state.translation[0], face.state.translation[1], face.state.translation[2]);
    const double v = face.state.gaze[0], h = face.state.gaze[1];
    f.gaze = headRotation(v, h, 0);
    // Line of sight in the model frame: the gaze rotation applied to +z.
    const Vec3 axis = f.gaze * Vec3(0, 0, 1);
    for (int e = 0; e < 2; ++e) {
        const Vec3 rest = f.shape[m.pupilVertex[e]];
        // Each eyeball centre sits one eye radius behind the rest pupil vertex. The pupil is then
        // put one radius along the turned axis, so it always lies on the eyeball sphere.
        f.eyeCentre[e] = rest - Vec3(0, 0, HeadModel::kEyeRadius);
        f.pupil[e] = f.eyeCentre[e] + axis * HeadModel::kEyeRadius;
    }
    return f;
}

void addHead(Mesh& mesh, const PosedFace& f, const Appearance& look, int faceIndex)
{
    const HeadModel& m = headModel();
    const int base = int(mesh.pos.size());
    // Takes every model vertex before the first pupil vertex. Only these get a mesh copy, so the
    // model's triangles must index this range alone.
    const int n = m.pupilVertex[0];  // skin and ears come first
    // Texture coordinates are the undeformed positions, so skin detail stays attached as the face
    // deforms. ao comes from the model's cavity value. blotch is three octaves of fbm at frequency
    // 45, seeded by the look.
    for (int v = 0; v < n; ++v)
        mesh.add(f.toCamera(f.shape[v]), f.R * f.normals[v], m.vertices[v], m.cavity[v],
                 float(fbm(m.vertices[v], 45, 3, uint32_t(look.textureSeed))));
    // Triangles are offset by base because several heads share one mesh. Triangles whose part is
    // Ear get M_EAR, which shades double-sided; every other triangle is skin.
    for (size_t k = 0; k < m.triangles.size(); ++k) {
        const auto& tr = m.triangles[k];
        mesh.tris.push_back({{base + tr[0], base + tr[1], base + tr[2]},
                             uint8_t(m.trianglePart[k] == Part::Ear ? M_EAR : M_SKIN), int16_t(faceIndex), 0});
    }
}

void addEyes(Mesh& mesh, const PosedFace& f, int faceIndex)
{
    // A UV sphere per eye: 15 rings of 24 vertices, 360 in all. Ring 0 sits on the line of sight
    // and ring 14 at the opposite pole. At each pole the 24 vertices coincide, and the triangles
    // they form have zero area, so rasterise drops them.
    const int rings = 14, segs = 24;
    for (int e = 0; e < 2; ++e) {
        const int base = int(mesh.pos.size());
        for (int r = 0; r <= rings; ++r) {
            const double a = kPi * r / rings;  // from the gaze axis
            for (int s = 0; s < segs; ++s) {
                const double b = 2 * kPi * s / segs;
                const Vec3 u(std::sin(a) * std::cos(b), std::sin(a) * std::sin(b), std::cos(a));
                const Vec3 n = f.gaze * u;
                // tex holds the eye-local direction u, so eyeAlbedo can find the iris from u
                // alone, whatever the gaze.
                mesh.add(f.toCamera(f.eyeCentre[e] + n * HeadModel::kEyeRadius), f.R * n, u);
            }
        }
        for (int r = 0; r < rings; ++r)
            for (int s = 0; s < segs; ++s) {
                // (s + 1) % segs joins the last segment back to the first, which closes the seam.
                // c and d are the same two vertices one ring further from the pole.
                const int a = base + r * segs + s, b = base + r * segs + (s + 1) % segs;
                const int c = a + segs, d = b + segs;
                // Wound like the head: (b - a) x (c - a) points inwards.
                mesh.tris.push_back({{a, d, c}, M_EYE, int16_t(faceIndex), uint16_t(e)});
                mesh.tris.push_back({{a, b, d}, M_EYE, int16_t(faceIndex), uint16_t(e)});
            }
    }
}

// Builds a ribbon from matching top and bottom polylines, which need at least two points each.
// Vertex 2k is top[k] and vertex 2k + 1 is bottom[k]. Each gap between columns becomes two
// triangles. tex.x runs from 0 to 1 along the strip. tex.y is texV0 on the top edge and texV1 on
// the bottom edge.
void addStrip(Mesh& mesh, const std::vector<Vec3>& top, const std::vector<Vec3>& bottom, const PosedFace& f,
              uint8_t material, int faceIndex, double texV0, double texV1)
{
    const int base = int(mesh.pos.size());
    const int n = int(top.size());
    for (int k = 0; k < n; ++k) {
        // Central difference for the direction along the strip, falling back to a one-sided
        // difference at the two ends.
        const Vec3 along = top[std::min(k + 1, n - 1)] - top[std::max(k - 1, 0)];
        const Vec3 down = bottom[k] - top[k];
        Vec3 nm = normalize(cross(down, along));
        // The normal is turned toward model +z, the way the face looks. Double-sided materials
        // flip it again at shading time when it is seen from behind.
        if (nm.z < 0)
            nm = -nm;
        mesh.add(f.toCamera(top[k]), f.R * nm, Vec3(double(k) / (n - 1), texV0, 0));
        mesh.add(f.toCamera(bottom[k]), f.R * nm, Vec3(double(k) / (n - 1), texV1, 0));
    }
    for (int k = 0; k + 1 < n; ++k) {
        const int a = base + 2 * k;
        mesh.tris.push_back({{a, a + 1, a + 3}, material, int16_t(faceIndex), 0});
        mesh.tris.push_back({{a, a + 3, a + 2}, material, int16_t(faceIndex), 0});
    }
}

void addTeeth(Mesh& mesh, const PosedFace& f, const Face& face, int faceIndex)
{
    const Layout& L = layout();
    // The lower row turns about this hinge point when the jaw drops.
    const Vec3 hinge(0, -0.018, -0.078);
    const double jaw = face.state.au[AU_JAW_DROP];
    const int n = 13;
    for (int row = 0; row < 2; ++row) {
        std::vector<Vec3> top, bottom;
        for (int k = 0; k < n; ++k) {
            // Thirteen columns on an arc from -1.15 to 1.15 rad. At a = 0 the front tooth is at z
            // = 0.0052. At the ends cos a ≈ 0.408, so z ≈ 0.0052 - 0.020·0.592 ≈ -0.0066. The
            // lower row sits a further 0.0015 back.
            const double a = -1.15 + 2.3 * k / (n - 1);
            const double x = 0.021 * std::sin(a), z = 0.0052 - 0.020 * (1 - std::cos(a)) - (row ? 0.0015 : 0.0);
            Vec3 p0, p1;
            if (row == 0) {
                p0 = Vec3(x, L.mouthY + 0.0065, z);
                p1 = Vec3(x, L.mouthY - 0.0015, z);
            } else {
                p0 = Vec3(x, L.mouthY + 0.0005, z);
                p1 = Vec3(x, L.mouthY - 0.0075, z);
                // Small-angle rotation of about 0.2·jaw rad about the x axis: the cross product of
                // (angle, 0, 0) with the offset from the hinge gives the displacement.
                p0 += cross(Vec3(0.2 * jaw, 0, 0), p0 - hinge);
                p1 += cross(Vec3(0.2 * jaw, 0, 0), p1 - hinge);
            }
            top.push_back(p0);
            bottom.push_back(p1);
        }
        // tex.y runs from 0 at the gum side to 1 at the biting edge in both rows, which is why the
        // lower row's values are swapped. shadeSample brightens teeth as tex.y grows.
        addStrip(mesh, top, bottom, f, M_TEETH, faceIndex, row ? 1.0 : 0.0, row ? 0.0 : 1.0);
    }
}

void addHair(Mesh& mesh, const PosedFace& f, const Face& face, int faceIndex)
{
    const Appearance& a = face.look;
    if (a.hairStyle == HAIR_BALD)
        return;
    const HeadModel& m = headModel();
    // Shell thickness depends on the style (0.004, 0.009, or 0.012 for any other non-bald style)
    // and is scaled by hairVolume.
    const double thick = (a.hairStyle == HAIR_SHORT ? 0.004 : a.hairStyle == HAIR_MEDIUM ? 0.009 : 0.012) * a.hairVolume;
    std::vector<int> index(m.skinVertexCount, -1);
    std::vector<double> cover(m.skinVertexCount, 0);
    // Cover is 1 above y = 0.075. Below that it ramps up from the hairline over a band, which is
    // 0.012 within 0.87 rad of straight ahead and 0.03 elsewhere, so the front edge is crisper.
    for (int v = 0; v < m.skinVertexCount; ++v) {
        const Vec3& p0 = m.vertices[v];
        double c;
        if (p0.y > 0.075)
            c = 1;
        else
        {
            const double th = headTheta(p0);
            const double band = std::fabs(th) < 0.87 ? 0.012 : 0.03;
            c = smoothstep(hairlineY(th, a), hairlineY(th, a) + band, p0.y);
        }
        cover[v] = c;
    }
    const int R = m.gridRows, C = m.gridCols;
    // The shell sinks under the skin where the cover ends, so the hairline
    // follows the cover smoothly rather than the grid.
    const double sink = 0.0015;
    // Creates each shell vertex on first use and remembers its index, so quads that share a grid
    // vertex share the mesh vertex. The offset along the normal is (thickness + sink)·cover -
    // sink. With thick = 0.004 at the crown (top = 1): cover 1 gives 0.0052, cover 0.5 gives
    // 0.00185, and cover 0 gives -0.0015, under the skin.
    auto vertexAt = [&](int v) {
        if (index[v] < 0) {
            const double top = smoothstep(0.03, 0.11, m.vertices[v].y);
            const double h = (thick * (0.7 + 0.6 * top) + sink) * cover[v] - sink;
            index[v] = mesh.add(f.toCamera(f.shape[v] + f.normals[v] * h), f.R * f.normals[v], m.vertices[v]);
        }
        return index[v];
    };
    for (int r = 0; r + 1 < R; ++r)
        for (int c = 0; c < C; ++c) {
            // Quad corners in the model's grid of skin vertices. Columns wrap with % C, so the
            // shell closes around the head.
            const int q[4] = {m.grid[size_t(r) * C + c], m.grid[size_t(r) * C + (c + 1) % C],
                              m.grid[size_t(r + 1) * C + (c + 1) % C], m.grid[size_t(r + 1) * C + c]};
            // Quads where no corner has any cover are skipped, so no shell vertices are made for
            // them.
            if (std::max({cover[q[0]], cover[q[1]], cover[q[2]], cover[q[3]]}) <= 0.0)
                continue;
            const int i0 = vertexAt(q[0]), i1 = vertexAt(q[1]), i2 = vertexAt(q[2]), i3 = vertexAt(q[3]);
            // The grid repeats a vertex where a row collapses to a point. The triangle with the
            // repeated corner is left out.
            if (q[0] != q[1] && q[1] != q[2])
                mesh.tris.push_back({{i0, i1, i2}, M_HAIR, int16_t(faceIndex), 0});
            if (q[0] != q[3] && q[2] != q[3])
                mesh.tris.push_back({{i0, i2, i3}, M_HAIR, int16_t(faceIndex), 0});
        }
    // Long hair falls from the back of the head towards the shoulders.
    if (a.hairStyle == HAIR_LONG) {
        int row = 0;
        // Picks the grid row whose first column is nearest y = -0.01 as the line the long hair
        // hangs from.
        for (int r = 0; r < R; ++r)
            if (std::fabs(m.vertices[m.grid[size_t(r) * C]].y + 0.01) < std::fabs(m.vertices[m.grid[size_t(row) * C]].y + 0.01))
                row = r;
        std::vector<Vec3> top, bottom;
        for (int c = 0; c < C; ++c) {
            const int v = m.grid[size_t(row) * C + c];
            const double th = std::fabs(m.gridTheta[size_t(c)]);
            // Only columns more than 95° from the front are used, so the fall stays behind the
            // face.
            if (th < 95 * kPi / 180)
                continue;
            const Vec3 n = f.normals[v];
            const Vec3 p = f.shape[v] + n * (thick + 0.001);
            // side is 1 near 1.7 rad and 0 near 2.6 rad. The hair therefore ends at y = -0.12
            // toward the sides and at -0.21 straight behind. The bottom edge is also widened by
            // 15% and pushed back.
            const double side = smoothstep(2.6, 1.7, th);
            top.push_back(p);
            bottom.push_back(Vec3(p.x * 1.15, mix(-0.21, -0.12, side), p.z + (p.z + 0.085) * 0.15));
        }
        // Order around the back, from one side to the other.
        std::vector<size_t> order(top.size());
        for (size_t k = 0; k < order.size(); ++k)
            order[k] = k;
        // Sorts by the angle around the back, which is measured from -z so that it runs
        // continuously across the seam at ±π. The strip then goes from one side to the other
        // without doubling back.
        std::sort(order.begin(), order.end(), [&](size_t i, size_t j) {
            return std::atan2(-top[i].x, -(top[i].z + 0.085)) < std::atan2(-top[j].x, -(top[j].z + 0.085));
        });
        std::vector<Vec3> t2, b2;
        for (size_t k : order) {
            t2.push_back(top[k]);
            b2.push_back(bottom[k]);
        }
        addStrip(mesh, t2, b2, f, M_HAIR, faceIndex, 0, 1);
    }
}

void addGlasses(Mesh& mesh, const PosedFace& f, const Face& face, int faceIndex,
                std::vector<std::vector<Vec3>>& lenses)
{
    const Appearance& a = face.look;
    if (!a.glasses)
        return;
    // The lens plane is at a fixed model-frame depth for both eyes.
    const double zg = f.pupil[0].z * 0 + 0.021;
    const int n = 32;
    const double rim = 0.0028;
    for (int e = 0; e < 2; ++e) {
        // Lens centre is halfway between the eye centre and x = ±0.0325, then moved a further
        // 0.002 toward +x for eye 0 and toward -x for eye 1.
        const double cx = 0.5 * (f.eyeCentre[e].x + (e == 0 ? 0.0325 : -0.0325)) + (e == 0 ? 0.002 : -0.002);
        const double cy = f.eyeCentre[e].y + 0.001;
        std::vector<Vec3> inner, outer, lens;
        // k runs to n inclusive, so the first and last ring points coincide and the frame strip
        // closes. The lens outline keeps only the first n points.
        for (int k = 0; k <= n; ++k) {
            const double t = 2 * kPi * k / n;
            const double c = std::cos(t), s = std::sin(t);
            // Superellipse with exponent 2/lensSquareness. Squareness 2 gives a plain ellipse.
            // Squareness 4 gives exponent 0.5, so at 45° each axis reaches about 0.84 instead of
            // 0.71, and the corners fill out.
            const double p = 2.0 / a.lensSquareness;
            const double ex = (c >= 0 ? 1 : -1) * std::pow(std::fabs(c), p), ey = (s >= 0 ? 1 : -1) * std::pow(std::fabs(s), p);
            // The rim curves back by up to 0.004 toward its left and right ends, following the
            // face.
            const double z = zg - 0.004 * ex * ex * (e == 0 ? 1 : 1);
            inner.push_back(Vec3(cx + a.lensWidth * ex, cy + a.lensHeight * ey, z));
            outer.push_back(Vec3(cx + (a.lensWidth + rim) * ex, cy + (a.lensHeight + rim) * ey, z));
            if (k < n)
                lens.push_back(f.toCamera(inner.back()));
        }
        // Passing outer as top and inner as bottom makes a ring of width rim. Its normal comes out
        // facing model +z.
        addStrip(mesh, outer, inner, f, M_FRAME, faceIndex, 0, 1);
        lenses.push_back(lens);
    }
    // Bridge and temples.
    const double y = f.eyeCentre[0].y + 0.006;
    std::vector<Vec3> top, bottom;
    // Five-point bridge across x = -0.012..0.012, arched 0.002 higher at the centre and set 0.001
    // in front of the lenses.
    for (int k = 0; k < 5; ++k) {
        const double x = -0.012 + 0.024 * k / 4;
        top.push_back(Vec3(x, y + 0.0015 + 0.002 * (1 - std::fabs(x) / 0.012), zg + 0.001));
        bottom.push_back(Vec3(x, y - 0.0015 + 0.002 * (1 - std::fabs(x) / 0.012), zg + 0.001));
    }
    addStrip(mesh, top, bottom, f, M_FRAME, faceIndex, 0, 1);
    for (int e = 0; e < 2; ++e) {
        const double s = e == 0 ? 1 : -1;
        // Each temple starts 0.002 outside the lens edge. Over six points it runs 0.095 back and
        // drops 0.004. The square root spreads it sideways fastest near the front.
        const double x0 = s * (0.0325 + a.lensWidth + 0.002);
        std::vector<Vec3> t2, b2;
        for (int k = 0; k < 6; ++k) {
            const double u = k / 5.0;
            const Vec3 p(x0 + s * 0.018 * std::sqrt(u), y - 0.004 * u, zg - 0.002 - 0.095 * u);
            t2.push_back(p + Vec3(0, 0.0016, 0));
            b2.push_back(p - Vec3(0, 0.0016, 0));
        }
        addStrip(mesh, t2, b2, f, M_FRAME, faceIndex, 0, 1);
    }
}

void addTorso(Mesh& mesh, const Face& face, int faceIndex)
{
    if (!face.look.torso)
        return;
    const FaceState& s = face.state;
    // The torso follows the full head yaw but only 30% of its pitch and roll, and it shares the
    // head's translation.
    const Mat3 R = headRotation(0.3 * s.rotation[0], s.rotation[1], 0.3 * s.rotation[2]);
    const Vec3 t(s.translation[0], s.translation[1], s.translation[2]);
    // Shoulders and chest: a rounded box, its top sloping up to the neck.
    const int rings = 14, segs = 28;
    const Vec3 c(0, -0.45, -0.095), r(0.21, 0.24, 0.11);
    // Signed power. Exponents below 1 push the sphere toward a box; this is how the rounded
    // shoulders are made.
    auto spow = [](double v, double e) { return (v < 0 ? -1 : 1) * std::pow(std::fabs(v), e); };
    const int base = int(mesh.pos.size());
    for (int i = 0; i <= rings; ++i) {
        const double a = kPi * i / rings;
        for (int j = 0; j < segs; ++j) {
            const double b = 2 * kPi * j / segs;
            const double ux = spow(std::sin(a), 0.35) * spow(std::cos(b), 0.7);
            // Ring 0 is the top: uy = 1, so y = -0.45 + 0.24 = -0.21. All of its vertices
            // coincide, and the zero-area triangles there are dropped when rasterised.
            const double uy = spow(std::cos(a), 0.5);
            const double uz = spow(std::sin(a), 0.35) * spow(std::sin(b), 0.7);
            Vec3 p(c.x + r.x * ux, c.y + r.y * uy, c.z + r.z * uz);
            // Raises the top by up to 0.05 near the middle (|ux| small), fading out by |ux| =
            // 1/1.4, so the chest slopes up toward the neck.
            p.y += 0.05 * (1 - std::min(1.0, std::fabs(ux) * 1.4)) * smoothstep(0.0, 1.0, uy);
            const Vec3 n = normalize(Vec3(spow(std::sin(a), 0.6) * spow(std::cos(b), 0.6) / r.x, spow(std::cos(a), 0.6) / r.y,
                                          spow(std::sin(a), 0.6) * spow(std::sin(b), 0.6) / r.z));
            // tex keeps the unrotated position so the cloth weave stays fixed to the body.
            mesh.add(R * p + t, R * n, p);
        }
    }
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < segs; ++j) {
            const int a = base + i * segs + j, b = base + i * segs + (j + 1) % segs;
            // Wound like the head, so frontFacing holds for its outside.
            mesh.tris.push_back({{a, a + segs, b + segs}, M_TORSO, int16_t(faceIndex), 0});
            mesh.tris.push_back({{a, b + segs, b}, M_TORSO, int16_t(faceIndex), 0});
        }
}

// A flat shape facing the camera, triangulated as fans of outlines.
void addOccluder(Mesh& mesh, const Occluder& o, int index)
{
    // ex and ey are the shape's axes turned by angle in the image plane. tilt then turns the plane
    // about ex. nz is the tilted -z, which points toward the camera.
    const Vec3 ex0(std::cos(o.angle), std::sin(o.angle), 0), ey0(-std::sin(o.angle), std::cos(o.angle), 0);
    const Mat3 tilt = axisRotation(ex0, o.tilt);
    const Vec3 ex = tilt * ex0, ey = tilt * ey0, nz = tilt * Vec3(0, 0, -1);
    const double s = o.size;
    auto fan = [&](const std::vector<std::pair<double, double>>& outline, double cx, double cy, uint8_t material) {
        // Each fan has a centre vertex at the outline's own centre (cx, cy) in units of size. The
        // triangles then run from that centre to each consecutive pair of outline points.
        const Vec3 centre = o.centre + ex * (cx * s) + ey * (cy * s);
        const int c = mesh.add(centre, nz, Vec3(cx, cy, 0));
        const int base = int(mesh.pos.size());
        for (const auto& q : outline) {
            const Vec3 radial = normalize(ex * (q.first - cx) + ey * (q.second - cy));
            // Outline points are pushed 0.15·size away from the camera, so the shape bulges toward
            // the viewer at its centre. The rim normals are tilted outward by the same idea.
            const Vec3 p = o.centre + ex * (q.first * s) + ey * (q.second * s) - nz * (0.15 * s);
            mesh.add(p, normalize(nz * 0.5 + radial), Vec3(q.first, q.second, 0));
        }
        const int n = int(outline.size());
        // face -1 ties these triangles to no face, so ownHead never matches them. sub carries the
        // occluder index that shadeSample uses to look up the colour.
        for (int k = 0; k < n; ++k)
            mesh.tris.push_back({{c, base + k, base + (k + 1) % n}, material, -1, uint16_t(index)});
    };
    // 24-point ellipse centred at (cx, cy) with radii rx and ry, turned by rot.
    auto ellipse = [](double cx, double cy, double rx, double ry, double rot) {
        std::vector<std::pair<double, double>> out;
        for (int k = 0; k < 24; ++k) {
            const double t = 2 * kPi * k / 24;
            const double x = rx * std::cos(t), y = ry * std::sin(t);
            out.push_back({cx + x * std::cos(rot) - y * std::sin(rot), cy + x * std::sin(rot) + y * std::cos(rot)});
        }
        return out;
    };
    // Outline of a stadium: two half circles of 9 points each, around the end points, on opposite
    // sides of the segment. It is drawn as one hand-coloured fan centred at the midpoint.
    auto capsule = [&](double x0, double y0, double x1, double y1, double w) {
        std::vector<std::pair<double, double>> out;
        const double a = std::atan2(y1 - y0, x1 - x0);
        for (int k = 0; k <= 8; ++k) {
            const double t = a + kPi / 2 + kPi * k / 8;
            out.push_back({x0 + w * std::cos(t), y0 + w * std::sin(t)});
        }
        for (int k = 0; k <= 8; ++k) {
            const double t = a - kPi / 2 + kPi * k / 8;
            out.push_back({x1 + w * std::cos(t), y1 + w * std::sin(t)});
        }
        fan(out, 0.5 * (x0 + x1), 0.5 * (y0 + y1), M_HAND);
    };
    if (o.kind == OCCLUDER_HAND) {
        // Hand: a palm ellipse, four fingers whose tips spread by 10%, and a longer thumb that
        // leaves at a slant from the lower right.
        fan(ellipse(0, -0.3, 0.45, 0.5, 0), 0, -0.3, M_HAND);
        const double fx[4] = {-0.3, -0.1, 0.1, 0.3}, fy[4] = {0.85, 1.0, 0.95, 0.75};
        for (int k = 0; k < 4; ++k)
            capsule(fx[k], 0.0, fx[k] * 1.1, fy[k], 0.095);
        capsule(0.38, -0.45, 0.8, 0.05, 0.11);
    } else if (o.kind == OCCLUDER_ELLIPSE) {
        fan(ellipse(0, 0, 0.5, 0.65, 0), 0, 0, M_OBJECT);
    } else {
        // Any other kind is a bar: a superellipse 0.15 wide and 1.2 tall with exponent 0.4, which
        // gives nearly square corners.
        std::vector<std::pair<double, double>> bar;
        for (int k = 0; k < 24; ++k) {
            const double t = 2 * kPi * k / 24;
            const double c = std::cos(t), sn = std::sin(t);
            bar.push_back({0.15 * (c >= 0 ? 1 : -1) * std::pow(std::fabs(c), 0.4), 1.2 * (sn >= 0 ? 1 : -1) * std::pow(std::fabs(sn), 0.4)});
        }
        fan(bar, 0, 0, M_OBJECT);
    }
}

// ---------------------------------------------------------------- raster

struct Camera {
    // ss is the number of samples per pixel along each axis. fpx is the focal length in pixels.
    int W, H, ss;
    double fpx;
    // Sample coordinates of a camera-space point.
    bool project(const Vec3& p, double& sx, double& sy) const
    {
        // Points at or behind z = 0.001 have no projection; callers drop the whole triangle.
        if (p.z <= 1e-3)
            return false;
        // The camera looks along +z. Positive x lands left of the centre and positive y above it.
        const double u = 0.5 * W - fpx * p.x / p.z, v = 0.5 * H - fpx * p.y / p.z;
        // Maps pixel coordinates to sample coordinates so that a pixel's centre lies at the centre
        // of its ss×ss samples. With ss = 2, u = 0 gives sx = 0.5, between samples 0 and 1.
        sx = (u + 0.5) * ss - 0.5;
        sy = (v + 0.5) * ss - 0.5;
        return true;
    }
    // Pixel coordinates (labels).
    void pixel(const Vec3& p, double& u, double& v) const
    {
        // Does not check z; callers make sure the point is in front of the camera.
        u = 0.5 * W - fpx * p.x / p.z;
        v = 0.5 * H - fpx * p.y / p.z;
    }
};

// Depth buffer with the nearest triangle per sample and, for the main
// target, its barycentric weights. Targets are kept per thread and reused:
// fresh memory for every image costs more than drawing it.
struct Target {
    // Sized in samples, not pixels.
    int w = 0, h = 0;
    std::vector<float> depth;
    std::vector<int> tri;
    // Perspective-correct weights of the triangle's first two corners; the third weight is 1 - b0
    // - b1.
    std::vector<float> b0, b1;
    void reset(int w_, int h_, bool bary)
    {
        w = w_;
        h = h_;
        const size_t n = size_t(w_) * size_t(h_);
        // resize keeps the vector's capacity, so a target that is reused at the same or a smaller
        // size does not allocate again.
        depth.resize(n);
        tri.resize(n);
        std::fill(depth.begin(), depth.end(), kFar);
        std::fill(tri.begin(), tri.end(), -1);
        // Only the main target stores weights. The self targets hold depth and triangle alone, and
        // their weight arrays are never read.
        if (bary) {
            b0.resize(n);
            b1.resize(n);
        }
    }
};

// Materials that can be seen from behind. shadeSample flips their normal when it faces away from
// the viewer. Skin, eyes and the torso are not flipped.
bool doubleSided(uint8_t m) { return m == M_EAR || m == M_HAIR || m == M_FRAME || m == M_HAND || m == M_OBJECT || m == M_TEETH; }

// Whether the triangle's outward side faces the camera. The head's winding
// puts (b - a) x (c - a) inwards; eyes and the torso are wound the same way.
bool frontFacing(const Mesh& mesh, const Tri& t)
{
    const Vec3& a = mesh.pos[t.v[0]];
    const Vec3 n = cross(mesh.pos[t.v[1]] - a, mesh.pos[t.v[2]] - a);
    // The camera is at the origin, so a is also the direction from the camera to the triangle. An
    // inward normal that points away from the camera means the outward side faces it.
    return dot(n, a) > 0;
}

void rasterise(const Mesh& mesh, const Camera& cam, Target& main, std::vector<Target>& self)
{
    const int W = main.w, H = main.h;
    for (size_t ti = 0; ti < mesh.tris.size(); ++ti) {
        const Tri& t = mesh.tris[ti];
        // Back-facing eye triangles never take a sample, so only the camera-facing half of each
        // eyeball is drawn.
        if (t.material == M_EYE && !frontFacing(mesh, t))
            continue;
        double x[3], y[3], iz[3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            ok = cam.project(mesh.pos[t.v[k]], x[k], y[k]);
            iz[k] = ok ? 1.0 / mesh.pos[t.v[k]].z : 0;
        }
        if (!ok)
            continue;
        // Twice the signed area in sample space. Zero-area triangles, such as those at the poles
        // of a UV sphere or the collapsed grid rows, are skipped here.
        const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
        if (std::fabs(area) < 1e-12)
            continue;
        // ceil and floor keep only the sample centres inside the triangle's extent, clipped to the
        // target.
        const int x0 = std::max(0, int(std::ceil(std::min({x[0], x[1], x[2]}))));
        const int x1 = std::min(W - 1, int(std::floor(std::max({x[0], x[1], x[2]}))));
        const int y0 = std::max(0, int(std::ceil(std::min({y[0], y[1], y[2]}))));
        const int y1 = std::min(H - 1, int(std::floor(std::max({y[0], y[1], y[2]}))));
        if (x0 > x1 || y0 > y1)
            continue;
        const double inv = 1.0 / area;
        Target* selfT = (t.face >= 0 && ownHead(t, t.face)) ? &self[size_t(t.face)] : nullptr;
        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px) {
                // Barycentric weights from edge functions divided by the signed area. This makes
                // the weights positive inside for either winding, so double-sided surfaces need no
                // special case. A sample exactly on a shared edge passes for both triangles, and
                // the depth test picks one.
                const double l0 = ((x[1] - px) * (y[2] - py) - (x[2] - px) * (y[1] - py)) * inv;
                const double l1 = ((x[2] - px) * (y[0] - py) - (x[0] - px) * (y[2] - py)) * inv;
                const double l2 = 1.0 - l0 - l1;
                if (l0 < 0 || l1 < 0 || l2 < 0)
                    continue;
                // 1/z is linear in screen space, so interpolating it gives the true depth. Each
                // li·izi/wsum is the perspective-correct weight that shadeSample uses for
                // attributes.
                const double wsum = l0 * iz[0] + l1 * iz[1] + l2 * iz[2];
                const float z = float(1.0 / wsum);
                const size_t idx = size_t(py) * W + px;
                // Strict comparison: on equal depth, the triangle drawn first keeps the sample.
                if (z < main.depth[idx]) {
                    main.depth[idx] = z;
                    main.tri[idx] = int(ti);
                    main.b0[idx] = float(l0 * iz[0] / wsum);
                    main.b1[idx] = float(l1 * iz[1] / wsum);
                }
                // The face's self target sees only its own head surfaces. Its hair, glasses, other
                // faces and occluders never hide them there. makeLabel compares the two targets to
                // tell self-occlusion from covering.
                if (selfT && z < selfT->depth[idx]) {
                    selfT->depth[idx] = z;
                    selfT->tri[idx] = int(ti);
                }
            }
    }
}

// ---------------------------------------------------------------- shading

Vec3 mulc(const Vec3& a, const Vec3& b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

struct ShadeContext {
    const Scene* scene;
    const Mesh* mesh;
    Vec3 lightDir;
};

// p is the neutral model position, so all features sit where the layout puts them. Features are
// found from |p.x|, so the layout's one side serves both. Colour is built in this order: base
// colour with slow blotch and fine pores, redness, moles, beard, then brows, lips, lids and
// nostrils on the front, neck shadow, and scalp. shine is an output that lips and baldness raise.
Vec3 skinAlbedo(const Vec3& p, double blotch, const Appearance& a, bool ear, double& shine)
{
    const Layout& L = layout();
    const uint32_t seed = uint32_t(a.textureSeed);
    Vec3 c = a.skin;
    const double ax = std::fabs(p.x);
    c *= 1.0 + a.skinNoise * blotch;
    const double pores = noise3(p.x * 1400, p.y * 1400, p.z * 1400, seed + 7);
    c *= 1.0 + 0.035 * pores;
    // Redness of cheeks, nose and ears.
    double red = 0.8 * std::exp(-std::pow((ax - 0.042) / 0.018, 2) - std::pow((p.y + 0.03) / 0.018, 2));
    // Redness is a sum of Gaussian blobs: the cheeks at |x| = 0.042, y = -0.03 (width 0.018), and
    // the nose tip at x = 0, y = -0.038 (width 0.012), the latter only where z is above about
    // -0.01. Ears add a flat 0.3. The total raises red and lowers green and blue.
    red += 0.6 * std::exp(-std::pow(p.x / 0.012, 2) - std::pow((p.y + 0.038) / 0.012, 2)) * smoothstep(-0.01, 0.01, p.z);
    if (ear)
        red += 0.3;
    red *= a.redness;
    c = Vec3(c.x * (1 + 0.25 * red), c.y * (1 - 0.12 * red), c.z * (1 - 0.1 * red));
    shine = 0.35;
    const bool front = p.z > -0.04;
    // Moles.
    for (const Mole& m : a.moles) {
        const double d = length(p - m.position);
        // Moles darken within 1.5 radii, reaching their full darkness inside 0.6 radius.
        if (d < m.radius * 1.5)
            c *= 1.0 - m.darkness * smoothstep(m.radius * 1.5, m.radius * 0.6, d);
    }
    // Beard and stubble: below a line from the nose to the cheeks, lips kept clear.
    if (a.beard != BEARD_NONE && !ear) {
        const double edge = 0.002 * noise3(p.x * 120, p.y * 120, p.z * 120, seed + 19);
        // The beard's upper edge runs from 0.006 below the nostril at the midline to y = -0.022 at
        // |x| ≥ 0.062, roughened by a noise of up to ±0.002. The region is also limited to z above
        // about -0.11 and y above about -0.17.
        const double top = mix(L.nostrilY - 0.006, -0.022, smoothstep(0.0, 0.062, ax)) + edge;
        double region = smoothstep(top + 0.005, top - 0.006, p.y) * smoothstep(-0.11, -0.07, p.z) *
                        smoothstep(-0.17, -0.13, p.y);
        // Mask of the lip area, removed from the beard so the lips stay clear.
        const double onLip = smoothstep(L.mouthHalf + 0.004, L.mouthHalf - 0.001, ax) *
                             smoothstep(L.upperLipY[0] + 0.0015, L.upperLipY[0] - 0.0005, p.y) *
                             smoothstep(L.lowerLipY[0] - 0.0015, L.lowerLipY[0] + 0.0005, p.y);
        region *= 1 - onLip;
        const double strands = 0.5 + 0.5 * noise3(p.x * 2500, p.y * 900, p.z * 2500, seed + 11);
        // A full beard replaces most of the skin with strand-varied hair colour. Any other beard
        // style blends only up to half way, as sparse stubble.
        if (a.beard == BEARD_FULL)
            c = lerp(c, a.hair * (0.6 + 0.8 * strands), region * 0.92);
        else
            c = lerp(c, a.hair * 0.8, region * 0.5 * strands);
    }
    if (front && !ear) {
        // Brows.
        if (ax > L.browX[0] - 0.004 && ax < L.browX[4] + 0.006 && p.y > 0.008) {
            // Brow line height at this |x|. Half-thickness tapers from 0.0042 at the inner end to
            // 0.0022 at the outer end, times browThickness. Full colour lies within 0.55
            // half-widths of the line, fading out by 1.25.
            const double yb = interp(L.browX, L.browY, 5, ax);
            const double half = a.browThickness * mix(0.0042, 0.0022, clamp01((ax - L.browX[0]) / (L.browX[4] - L.browX[0])));
            const double d = std::fabs(p.y - yb) / half;
            const double ends = smoothstep(L.browX[0] - 0.004, L.browX[0] + 0.001, ax) *
                                smoothstep(L.browX[4] + 0.006, L.browX[4] - 0.001, ax);
            const double strands = 0.5 + 0.5 * noise3(p.x * 900, p.y * 2600, p.z * 900, seed + 13);
            const double m = smoothstep(1.25, 0.55, d) * ends * a.browDensity * (0.55 + 0.45 * strands);
            c = lerp(c, a.brow, clamp01(m));
        }
        // Lips.
        if (ax < L.mouthHalf + 0.003 && p.y < L.upperLipY[0] + 0.004 && p.y > L.lowerLipY[0] - 0.004) {
            // The lip colour fills the space between the upper and lower lip curves, with edges
            // 0.0007 soft, and fades out toward the mouth corners.
            const double yu = interp(L.upperLipX, L.upperLipY, 4, ax);
            const double yl = interp(L.lowerLipX, L.lowerLipY, 3, ax);
            const double edge = 0.0007;
            const double m = smoothstep(yu + edge, yu - edge, p.y) * smoothstep(yl - edge, yl + edge, p.y) *
                             smoothstep(L.mouthHalf + 0.001, L.mouthHalf - 0.002, ax);
            c = lerp(c, a.lip * (1.0 + 0.08 * noise3(p.x * 3000, p.y * 300, 0, seed + 17)), m);
            shine = mix(shine, 0.8, m);
        }
        // Lids: lashes along the margins, make-up above.
        if (ax > L.eyeInner - 0.003 && ax < L.eyeOuter + 0.004 && std::fabs(p.y - L.eyeY) < 0.014) {
            // u is 0 at the inner corner and 1 at the outer corner. k0 is capped at 15 so k0 + 1
            // stays within the 17 samples. At u = 1, k = 16, k0 = 15 and the weight is 1, which
            // gives sample 16.
            const double u = clamp01((ax - L.eyeInner) / (L.eyeOuter - L.eyeInner));
            const double k = u * 16;
            const int k0 = std::min(15, int(k));
            const double yu = mix(L.upperMargin[k0], L.upperMargin[k0 + 1], k - k0);
            const double yl = mix(L.lowerMargin[k0], L.lowerMargin[k0 + 1], k - k0);
            const double inside = smoothstep(L.eyeOuter + 0.003, L.eyeOuter, ax) * smoothstep(L.eyeInner - 0.002, L.eyeInner, ax);
            // Upper lashes start 0.0004 below the margin and extend upward. Lower lashes are
            // narrower and weigh 0.45. Together they darken the skin by up to 85%.
            const double lashU = std::exp(-std::pow((p.y - yu) / 0.0009, 2)) * (p.y >= yu - 0.0004 ? 1 : 0);
            const double lashL = 0.45 * std::exp(-std::pow((p.y - yl) / 0.0006, 2));
            c *= 1.0 - 0.85 * clamp01((lashU + lashL) * inside);
            if (a.eyeShadow > 0) {
                // Eye shadow fills a band from 0.002 to 0.011 above the upper margin, fully
                // coloured between 0.002 and 0.004.
                const double sh = smoothstep(yu, yu + 0.002, p.y) * smoothstep(yu + 0.011, yu + 0.004, p.y) * inside;
                c = lerp(c, a.eyeShadowColour, a.eyeShadow * sh);
            }
        }
        // Nostrils.
        const double nos = std::exp(-std::pow((ax - L.nostrilX) / 0.0032, 2) - std::pow((p.y - L.nostrilY) / 0.0018, 2));
        // Dark ellipse, 0.0032 wide and 0.0018 tall, centred on each nostril.
        c *= 1.0 - 0.85 * nos;
    }
    // The neck lies in the chin's shadow.
    if (!ear)
        c *= 1.0 - 0.4 * smoothstep(-0.105, -0.14, p.y) * smoothstep(-0.16, -0.05, p.z);
    // Scalp under the hair.
    if (a.hairStyle != HAIR_BALD) {
        // Above the hairline the scalp takes the hair colour, blending in over 0.008, so gaps in
        // the shell do not show bare skin.
        const double hy = hairlineY(headTheta(p), a);
        const double m = smoothstep(hy - 0.002, hy + 0.006, p.y);
        if (m > 0)
            c = lerp(c, a.hair, m * 0.9);
    } else {
        // A bald head gets shinier toward the crown, up to 0.45.
        shine = std::max(shine, 0.45 * smoothstep(0.05, 0.1, p.y));
    }
    return c;
}

// u is the eye-local direction from addEyes; the front hemisphere is u.z > 0. rho is the distance
// from the axis in model units. It is doubled on the back, but back points never take the iris
// branch and use rho nowhere else.
Vec3 eyeAlbedo(const Vec3& u, const Appearance& a, double& shine)
{
    shine = 1.0;
    const double rho = std::sqrt(u.x * u.x + u.y * u.y) * HeadModel::kEyeRadius * (u.z > 0 ? 1 : 2);
    const uint32_t seed = uint32_t(a.textureSeed) + 31;
    // The iris is a disc of radius irisRadius on the front of the eye, with a near-black pupil
    // inside pupilRadius. The iris is darker in its inner quarter and darkens by up to 65% toward
    // its outer edge.
    if (u.z > 0 && rho < a.irisRadius) {
        if (rho < a.pupilRadius)
            return Vec3(0.012, 0.012, 0.014);
        const double ang = std::atan2(u.y, u.x);
        const double streak = noise3(std::cos(ang) * 9, std::sin(ang) * 9, rho * 900, seed);
        const double t = (rho - a.pupilRadius) / (a.irisRadius - a.pupilRadius);
        Vec3 c = a.iris * (0.75 + 0.35 * streak);
        c = lerp(c * 0.6, c, smoothstep(0.0, 0.25, t));
        c *= 1.0 - 0.65 * smoothstep(0.75, 1.0, t);
        return c;
    }
    Vec3 c(0.78, 0.74, 0.70);
    // The sclera loses green and blue toward its sides and back (u.z below 0.3), which warms it.
    const double edge = smoothstep(0.3, -0.4, u.z);
    c = Vec3(c.x, c.y * (1 - 0.15 * edge), c.z * (1 - 0.18 * edge));
    c *= 1.0 + 0.04 * noise3(u.x * 30, u.y * 30, u.z * 30, seed + 1);
    return c;
}

// Shades one sample from its triangle and stored weights. Position, normal, texture coordinates,
// ao and blotch are all interpolated with the perspective-correct weights. The material chooses
// albedo, shine and wrap. The output is linear light, which render converts to display values.
Vec3 shadeSample(const ShadeContext& ctx, int ti, float b0, float b1)
{
    const Mesh& mesh = *ctx.mesh;
    const Tri& t = mesh.tris[size_t(ti)];
    const double w0 = b0, w1 = b1, w2 = 1.0 - b0 - b1;
    const Vec3 P = mesh.pos[t.v[0]] * w0 + mesh.pos[t.v[1]] * w1 + mesh.pos[t.v[2]] * w2;
    Vec3 n = normalize(mesh.nrm[t.v[0]] * w0 + mesh.nrm[t.v[1]] * w1 + mesh.nrm[t.v[2]] * w2);
    const Vec3 tex = mesh.tex[t.v[0]] * w0 + mesh.tex[t.v[1]] * w1 + mesh.tex[t.v[2]] * w2;
    const double ao = mesh.ao[t.v[0]] * w0 + mesh.ao[t.v[1]] * w1 + mesh.ao[t.v[2]] * w2;
    const double blotch = mesh.blotch[t.v[0]] * w0 + mesh.blotch[t.v[1]] * w1 + mesh.blotch[t.v[2]] * w2;
    const Vec3 view = normalize(-P);
    const Scene& scene = *ctx.scene;
    // Null for occluders (face -1). Only the hand and object cases are reached for those, and they
    // take their colour from scene.occluders instead.
    const Appearance* look = t.face >= 0 ? &scene.faces[size_t(t.face)].look : nullptr;
    double shine = 0.2;
    double wrap = 0.0;
    Vec3 albedo;
    bool facing = dot(n, view) > 0;
    switch (t.material) {
    case M_SKIN:
        // Skin seen from its inner side can only be the inside of the mouth through parted lips.
        // It gets a fixed dark red scaled by the ambient level and no lighting.
        if (!frontFacing(mesh, t))
            return Vec3(0.05, 0.014, 0.014) * (0.4 + 0.6 * scene.light.ambient.x);  // inside the mouth
        albedo = skinAlbedo(tex, blotch, *look, false, shine);
        wrap = 0.35;
        break;
    case M_EAR:
        albedo = skinAlbedo(tex, blotch, *look, true, shine);
        wrap = 0.35;
        break;
    case M_EYE:
        albedo = eyeAlbedo(tex, *look, shine);
        break;
    case M_TEETH:
        albedo = Vec3(0.75, 0.7, 0.58) * (0.55 + 0.45 * smoothstep(0.0, 0.7, tex.y));
        shine = 0.5;
        break;
    case M_HAIR: {
        const uint32_t seed = uint32_t(look->textureSeed) + 41;
        const double th = headTheta(tex);
        // Two scales of strand noise around the head and along y, 60% coarse and 40% fine.
        const double strand = noise3(th * 60, tex.y * 220, 0, seed) * 0.6 + noise3(th * 240, tex.y * 700, 0, seed + 1) * 0.4;
        albedo = look->hair * (0.75 + 0.45 * strand);
        shine = 0.6;
        break;
    }
    case M_FRAME:
        albedo = look->frame;
        shine = 0.9;
        break;
    case M_HAND:
    case M_OBJECT: {
        // Hands: fine skin texture, soft light; objects: coarse blotches, glossier.
        const bool hand = t.material == M_HAND;
        const double freq = hand ? 40 : 6;
        // Noise frequency, strength, wrap and shine differ between hands and objects. Both use
        // fixed seeds, so every occluder of a kind shares one pattern.
        albedo = scene.occluders[t.sub].colour * (1.0 + (hand ? 0.06 : 0.1) * noise3(tex.x * freq, tex.y * freq, 0, hand ? 5 : 9));
        wrap = hand ? 0.3 : 0.0;
        shine = hand ? 0.3 : 0.5;
        break;
    }
    case M_TORSO: {
        const double weave = noise3(tex.x * 300, tex.y * 300, tex.z * 300, uint32_t(look->textureSeed) + 3);
        albedo = look->clothing * (0.85 + 0.15 * weave);
        shine = 0.1;
        break;
    }
    default:
        albedo = Vec3(0.5, 0.5, 0.5);
    }
    if (!facing && doubleSided(t.material))
        n = -n;
    const Light& L = scene.light;
    const double nl = dot(n, ctx.lightDir);
    // Wrapped diffuse lets light reach past the terminator. With wrap = 0.35, a surface edge-on to
    // the light (nl = 0) still gets 0.35/1.35 ≈ 0.26.
    const double diffuse = std::max(0.0, (nl + wrap) / (1 + wrap));
    const Vec3 h = normalize(ctx.lightDir + view);
    // Blinn-Phong highlight with exponent 12 + 60·shine; skin's 0.35 gives 33. The highlight is
    // scaled by the light's specular strength and by shine.
    const double highlight = std::pow(std::max(0.0, dot(n, h)), 12 + 60 * shine) * L.specular * shine;
    // Cavity ao = 1 keeps 30% of the ambient light. Diffuse light is reduced by only half as much.
    const double occl = 1.0 - 0.7 * ao;
    Vec3 c = mulc(albedo, L.ambient * occl + L.colour * (diffuse * (0.5 + 0.5 * occl)));
    c += L.colour * (highlight * occl);
    return c;
}

// ---------------------------------------------------------------- background

cv::Scalar randomColour(Rng& r, double lo = 0.05, double hi = 0.95)
{
    // One random value per channel in lo..hi.
    return cv::Scalar(r.uniform(lo, hi), r.uniform(lo, hi), r.uniform(lo, hi));
}

// Random values on a coarse grid, cells wide, with at least 2 rows and as many rows as the image's
// aspect gives. It is upsampled bicubically to full size. Cubic upsampling can overshoot ±amp
// slightly; the final clamp in background absorbs this.
cv::Mat smoothNoise(Rng& r, int W, int H, int cells, double amp)
{
    cv::Mat small(std::max(2, cells * H / W), cells, CV_32FC3);
    for (int y = 0; y < small.rows; ++y)
        for (int x = 0; x < small.cols; ++x)
            small.at<cv::Vec3f>(y, x) = cv::Vec3f(float(r.uniform(-amp, amp)), float(r.uniform(-amp, amp)), float(r.uniform(-amp, amp)));
    cv::Mat big;
    cv::resize(small, big, cv::Size(W, H), 0, 0, cv::INTER_CUBIC);
    return big;
}

cv::Mat background(const Scene& scene)
{
    const int W = scene.width, H = scene.height;
    // Every random choice below comes from this one generator seeded by the scene, in a fixed
    // order.
    Rng r(scene.background.seed);
    cv::Mat img(H, W, CV_32FC3);
    // Gradient base everywhere.
    const cv::Scalar c0 = randomColour(r), c1 = randomColour(r);
    const double ang = r.uniform(0, 2 * kPi);
    const double dx = std::cos(ang), dy = std::sin(ang);
    for (int y = 0; y < H; ++y) {
        cv::Vec3f* row = img.ptr<cv::Vec3f>(y);
        for (int x = 0; x < W; ++x) {
            // Linear gradient along a random direction through the image centre. Its position is
            // normalised by the longer side and clamped, so it may not reach either end colour on
            // short sides.
            const double t = clamp01(0.5 + ((x - 0.5 * W) * dx + (y - 0.5 * H) * dy) / std::max(W, H));
            row[x] = cv::Vec3f(float(mix(c0[0], c1[0], t)), float(mix(c0[1], c1[1], t)), float(mix(c0[2], c1[2], t)));
        }
    }
    const int kind = scene.background.kind;
    // Three layers of smooth noise, coarse to fine, with amplitudes 0.35, 0.15 and 0.06.
    if (kind == BG_NOISE) {
        img += smoothNoise(r, W, H, r.range(3, 6), 0.35);
        img += smoothNoise(r, W, H, r.range(12, 24), 0.15);
        img += smoothNoise(r, W, H, r.range(50, 90), 0.06);
    } else if (kind == BG_CLUTTER || kind == BG_INTERIOR) {
        const int n = kind == BG_CLUTTER ? r.range(12, 45) : r.range(4, 10);
        for (int k = 0; k < n; ++k) {
            cv::Scalar col = randomColour(r);
            if (kind == BG_INTERIOR) {
                // Rooms and cars: muted colours.
                const double grey = (col[0] + col[1] + col[2]) / 3;
                for (int c = 0; c < 3; ++c)
                    col[c] = 0.75 * mix(col[c], grey, 0.7);
            }
            const int shape = kind == BG_INTERIOR ? 0 : r.range(0, 4);
            // Shapes may be centred up to an eighth of the image outside it, so some are cut by
            // the border.
            const cv::Point c(r.range(-W / 8, W + W / 8), r.range(-H / 8, H + H / 8));
            const int s = r.range(W / 30, W / 3);
            cv::Mat layer = img;
            if (shape == 0) {
                const int w = kind == BG_INTERIOR ? r.range(W / 6, W / 2) : s, h = kind == BG_INTERIOR ? r.range(H / 3, H) : r.range(W / 30, W / 3);
                cv::rectangle(layer, cv::Rect(c.x - w / 2, c.y - h / 2, w, h), col, cv::FILLED, cv::LINE_AA);
            } else if (shape == 1) {
                cv::circle(layer, c, s / 2, col, cv::FILLED, cv::LINE_AA);
            } else if (shape == 2) {
                cv::ellipse(layer, c, cv::Size(s / 2, r.range(s / 8, s / 2)), r.uniform(0, 180), 0, 360, col, cv::FILLED, cv::LINE_AA);
            } else if (shape == 3) {
                cv::line(layer, c, cv::Point(r.range(0, W), r.range(0, H)), col, r.range(1, 12), cv::LINE_AA);
            } else {
                std::vector<cv::Point> poly;
                for (int j = 0; j < r.range(3, 6); ++j)
                    poly.push_back(c + cv::Point(r.range(-s, s), r.range(-s, s)));
                cv::fillPoly(layer, std::vector<std::vector<cv::Point>>{poly}, col, cv::LINE_AA);
            }
        }
        if (kind == BG_INTERIOR) {
            // A bright window.
            const int w = r.range(W / 8, W / 3), h = r.range(H / 5, H / 2);
            const cv::Rect win(r.range(0, W - w), r.range(0, H / 2), w, h);
            cv::rectangle(img, win, cv::Scalar(0.95, 0.95, 0.97), cv::FILLED);
            cv::rectangle(img, win, cv::Scalar(0.3, 0.3, 0.3), 3);
        }
        img += smoothNoise(r, W, H, r.range(20, 60), 0.05);
    } else if (kind == BG_STRIPES) {
        const double period = r.uniform(8, 80), a2 = r.uniform(0, kPi);
        const cv::Scalar s = randomColour(r);
        const bool checker = r.chance(0.4);
        for (int y = 0; y < H; ++y) {
            cv::Vec3f* row = img.ptr<cv::Vec3f>(y);
            for (int x = 0; x < W; ++x) {
                const double u = (x * std::cos(a2) + y * std::sin(a2)) / period;
                const double v = (-x * std::sin(a2) + y * std::cos(a2)) / period;
                // Parity of the stripe index, or of the sum of both indices for a checkerboard.
                // fmod keeps the sign of a negative floor, so -1 is moved to 1.
                double m = std::fmod(std::floor(u) + (checker ? std::floor(v) : 0), 2.0);
                if (m < 0)
                    m += 2;
                if (m >= 1)
                    row[x] = cv::Vec3f(float(s[0]), float(s[1]), float(s[2]));
            }
        }
        img += smoothNoise(r, W, H, 8, 0.1);
    } else {
        img += smoothNoise(r, W, H, 4, 0.12);
    }
    if (kind == BG_INTERIOR) {
        cv::Mat grey;
        // The image holds RGB, which matches the RGB conversion code. The mix of 0.4 colour and
        // 0.45 grey both desaturates and darkens interiors.
        cv::cvtColor(img, grey, cv::COLOR_RGB2GRAY);
        cv::cvtColor(grey, grey, cv::COLOR_GRAY2RGB);
        cv::addWeighted(img, 0.4, grey, 0.45, 0.0, img);
    }
    const double defocus = r.chance(0.6) ? r.uniform(0.0, 4.0) : 0.0;
    if (defocus > 0.3)
        cv::GaussianBlur(img, img, cv::Size(0, 0), defocus);
    // Clamped to 0..1 because noise layers and shapes can overshoot.
    cv::max(img, 0.0, img);
    cv::min(img, 1.0, img);
    return img;
}

// ---------------------------------------------------------------- labels

FaceLabel makeLabel(const Scene& scene, const Face& face, const PosedFace& f, const Camera& cam, const Mesh* mesh,
                    const Target* main, const Target* self, int faceIndex)
{
    const HeadModel& m = headModel();
    FaceLabel L;
    const FaceState& s = face.state;
    L.rotation[0] = s.rotation[0];
    // The label's yaw is the scene yaw minus π.
    L.rotation[1] = s.rotation[1] - kPi;
    L.rotation[2] = s.rotation[2];
    for (int k = 0; k < 3; ++k)
        L.translation[k] = s.translation[k];
    L.su.assign(s.su, s.su + SHAPE_UNIT_COUNT);
    L.au.assign(s.au, s.au + ACTION_UNIT_COUNT);
    L.gaze[0] = s.gaze[0];
    L.gaze[1] = s.gaze[1];
    // Line of sight in camera space: the gaze axis, through the head rotation.
    L.gazeDirection = normalize(f.R * (f.gaze * Vec3(0, 0, 1)));
    L.eyeOpen[0] = 1.0 - clamp01(s.au[AU_EYE_CLOSURE_LEFT]);
    L.eyeOpen[1] = 1.0 - clamp01(s.au[AU_EYE_CLOSURE_RIGHT]);
    for (int e = 0; e < 2; ++e) {
        const Vec3 pc = f.toCamera(f.pupil[e]);
        cam.pixel(pc, L.pupil[e][0], L.pupil[e][1]);
        // Radii in pixels: model size times focal length over depth.
        L.irisRadius[e] = face.look.irisRadius * cam.fpx / pc.z;
        L.pupilRadius[e] = face.look.pupilRadius * cam.fpx / pc.z;
    }
    double bx0 = 1e18, by0 = 1e18, bx1 = -1e18, by1 = -1e18;
    for (const FeatureVertex& fv : m.points) {
        // Pupil vertices are replaced by the pupil position turned by the gaze, so their labels
        // follow the eyes and not the rest shape.
        Vec3 p = f.shape[fv.vertex];
        bool pupil = false;
        for (int e = 0; e < 2; ++e)
            if (fv.vertex == m.pupilVertex[e]) {
                p = f.pupil[e];
                pupil = true;
            }
        const Vec3 pc = f.toCamera(p);
        PointLabel pl{fv.group, fv.index, 0, 0, HIDDEN_BY_HEAD};
        cam.pixel(pc, pl.x, pl.y);
        // Facing test, used outside the image and without buffers.
        const Vec3 n = pupil ? f.R * (f.gaze * Vec3(0, 0, 1)) : f.R * f.normals[fv.vertex];
        // Without buffers, or for points outside the image, a point counts as visible when its
        // outward normal faces the camera. For the pupil, the gaze axis serves as the normal.
        int vis = (length(n) > 0 && dot(n, -pc) > 0) ? VISIBLE : HIDDEN_BY_HEAD;
        if (main && self) {
            double sx = -1, sy = -1;
            // If the point is behind the near plane, project fails and leaves sx = -1. The bounds
            // check below then skips the buffer test, and the facing result stands.
            cam.project(pc, sx, sy);
            const int ix = int(std::lround(sx)), iy = int(std::lround(sy));
            if (ix >= 0 && iy >= 0 && ix < main->w && iy < main->h) {
                const size_t idx = size_t(iy) * main->w + ix;
                const double tol = 0.004;
                bool selfVisible = false;
                if (pupil) {
                    // The pupil is visible only if the face's own nearest surface at that sample
                    // is an eye and the pupil also faces the camera. This hides it behind closed
                    // lids.
                    const int st = self->tri[idx];
                    selfVisible = st >= 0 && mesh->tris[size_t(st)].material == M_EYE && vis == VISIBLE;
                } else {
                    // Within a sample of the point: depth changes fast across
                    // surfaces seen edge-on.
                    for (int dy = -1; dy <= 1 && !selfVisible; ++dy)
                        for (int dx = -1; dx <= 1 && !selfVisible; ++dx) {
                            // Any of the 3×3 nearby samples whose self depth is within 0.004 of
                            // the point counts, because depth changes fast where a surface is seen
                            // edge-on.
                            const int qx = ix + dx, qy = iy + dy;
                            if (qx >= 0 && qy >= 0 && qx < main->w && qy < main->h)
                                selfVisible = pc.z <= self->depth[size_t(qy) * main->w + qx] + tol;
                        }
                }
                vis = selfVisible ? VISIBLE : HIDDEN_BY_HEAD;
                if (vis == VISIBLE) {
                    // A point visible on its own head is covered when the main buffer holds some
                    // other surface more than 0.004 nearer, such as hair, glasses, a hand or
                    // another face.
                    const int mt = main->tri[idx];
                    if (mt >= 0 && !ownHead(mesh->tris[size_t(mt)], faceIndex) && main->depth[idx] < pc.z - tol)
                        vis = COVERED;
                }
            }
        }
        pl.visibility = vis;
        L.points.push_back(pl);
        // Group 10 and point 1 of group 7 are left out of the bounding box but still labelled.
        if (fv.group != 10 && !(fv.group == 7 && fv.index == 1)) {
            bx0 = std::min(bx0, pl.x);
            by0 = std::min(by0, pl.y);
            bx1 = std::max(bx1, pl.x);
            by1 = std::max(by1, pl.y);
        }
    }
    L.bounds[0] = bx0;
    L.bounds[1] = by0;
    L.bounds[2] = bx1;
    L.bounds[3] = by1;
    // Square box from eyes, nose and mouth, the way the tracker's crops are made.
    auto P = [&](int g, int i) {
        for (const PointLabel& p : L.points)
            if (p.group == g && p.index == i)
                return std::make_pair(p.x, p.y);
        return std::make_pair(0.0, 0.0);
    };
    auto mid = [](std::pair<double, double> a, std::pair<double, double> b) {
        return std::make_pair(0.5 * (a.first + b.first), 0.5 * (a.second + b.second));
    };
    const auto eyeA = mid(P(3, 11), P(3, 7)), eyeB = mid(P(3, 12), P(3, 8)), nose = mid(P(9, 5), P(9, 4));
    const auto eyes = mid(eyeA, eyeB), mouth = P(8, 1);
    auto dist = [](std::pair<double, double> a, std::pair<double, double> b) { return std::hypot(a.first - b.first, a.second - b.second); };
    // The square's side is 1.8 times the longest of the eye-to-mouth and eye-to-eye distances. It
    // is centred 80% of the way from the eyes' midpoint to the nose.
    const double side = 1.8 * std::max({dist(eyeA, mouth), dist(eyeB, mouth), dist(eyeA, eyeB)});
    L.box[0] = 0.8 * nose.first + 0.2 * eyes.first - 0.5 * side;
    L.box[1] = 0.8 * nose.second + 0.2 * eyes.second - 0.5 * side;
    L.box[2] = side;
    L.box[3] = side;
    (void)scene;
    return L;
}

// ---------------------------------------------------------------- effects

void applyEffects(const CameraEffects& e, cv::Mat& img /* CV_32FC3, RGB, 0..1 */)
{
    // Colour balance first, then contrast about mid-grey and brightness given in 0..255 units:
    // brightness 25.5 adds 0.1.
    if (e.colourBalance.x != 1 || e.colourBalance.y != 1 || e.colourBalance.z != 1)
        cv::multiply(img, cv::Scalar(e.colourBalance.x, e.colourBalance.y, e.colourBalance.z), img);
    if (e.contrast != 1 || e.brightness != 0) {
        img -= cv::Scalar::all(0.5);
        img *= e.contrast;
        img += cv::Scalar::all(0.5 + e.brightness / 255.0);
    }
    // Clamped before gamma so pow never sees a negative base.
    cv::max(img, 0.0, img);
    cv::min(img, 1.0, img);
    if (e.gamma != 1)
        cv::pow(img, e.gamma, img);
    if (e.motionLength >= 1.5) {
        // Kernel size is the motion length rounded up and forced odd, so it has a centre: 5.2
        // gives ceil 6, then 7. Along the line through the centre, 4k points are marked, and the
        // kernel is normalised to sum 1, which keeps brightness.
        const int k = int(std::ceil(e.motionLength)) | 1;
        cv::Mat kernel = cv::Mat::zeros(k, k, CV_32F);
        const double c = std::cos(e.motionAngle), s = std::sin(e.motionAngle);
        for (int i = 0; i < 4 * k; ++i) {
            const double t = (i / (4.0 * k - 1) - 0.5) * e.motionLength;
            const int x = int(std::lround(k / 2 + t * c)), y = int(std::lround(k / 2 + t * s));
            if (x >= 0 && y >= 0 && x < k && y < k)
                kernel.at<float>(y, x) += 1.0f;
        }
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(img, img, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    }
    if (e.blurSigma > 0.05)
        cv::GaussianBlur(img, img, cv::Size(0, 0), e.blurSigma);
    if (e.noiseSigma > 0) {
        Rng r(e.noiseSeed);
        // Noise sigma is in 0..255 units. Each pixel gets one normal value shared by all channels
        // (0.6σ) plus independent uniform values per channel (0.7σ). The result is left unclamped;
        // the 8-bit conversion saturates it.
        const float s = float(e.noiseSigma / 255.0);
        for (int y = 0; y < img.rows; ++y) {
            cv::Vec3f* row = img.ptr<cv::Vec3f>(y);
            for (int x = 0; x < img.cols; ++x) {
                const float shared = float(r.normal()) * s * 0.6f;
                for (int c = 0; c < 3; ++c)
                    row[x][c] += shared + float(r.uniform(-1.0, 1.0)) * s * 0.7f;
            }
        }
    }
}

}  // namespace

FaceLabel projectFace(const Scene& scene, const Face& face)
{
    // Labels only: one sample per pixel and no mesh or buffers, so visibility comes from the
    // facing test alone.
    const Camera cam{scene.width, scene.height, 1, scene.focal * 0.5 * std::min(scene.width, scene.height)};
    const PosedFace f = pose(face);
    return makeLabel(scene, face, f, cam, nullptr, nullptr, nullptr, 0);
}

RenderResult render(const Scene& scene)
{
    RenderResult out;
    const int W = scene.width, H = scene.height;
    if (W < 1 || H < 1)
        return out;
    // At most 2^26 samples: fewer samples per pixel for very large images,
    // nothing for images that large with one.
    int ss = std::max(1, std::min(4, scene.supersample));
    // Steps the sample count down until the supersampled image stays within 2^26 samples. Example:
    // 4096×4096 is 2^24 pixels, so 4×4 samples (2^28) is too many and 2×2 (2^26) is accepted.
    while (ss > 1 && double(W) * H * ss * ss > double(1 << 26))
        --ss;
    // Too many pixels, faces or occluders returns an empty result. The cap keeps face indices well
    // inside Tri's int16 field.
    if (double(W) * H > double(1 << 26) || scene.faces.size() > 1000 || scene.occluders.size() > 1000)
        return out;
    // The focal value is relative: it is scaled by half the shorter image side to give pixels.
    const Camera cam{W, H, ss, scene.focal * 0.5 * std::min(W, H)};

    Mesh mesh;
    std::vector<PosedFace> posed;
    std::vector<std::vector<Vec3>> lenses;
    std::vector<int> lensFace;
    for (size_t k = 0; k < scene.faces.size(); ++k) {
        const Face& face = scene.faces[k];
        // Posed faces are kept so makeLabel uses exactly the geometry that was drawn.
        posed.push_back(pose(face));
        const PosedFace& f = posed.back();
        addHead(mesh, f, face.look, int(k));
        addEyes(mesh, f, int(k));
        addTeeth(mesh, f, face, int(k));
        addHair(mesh, f, face, int(k));
        addTorso(mesh, face, int(k));
        const size_t before = lenses.size();
        addGlasses(mesh, f, face, int(k), lenses);
        // New lens outlines are tagged with the index of the face they belong to.
        lensFace.resize(lenses.size(), int(k));
        (void)before;
    }
    for (size_t k = 0; k < scene.occluders.size(); ++k)
        addOccluder(mesh, scene.occluders[k], int(k));

    // Per-thread targets are reused across calls. self can only grow, and only the first
    // faces.size() entries are reset and used.
    thread_local Target main;
    thread_local std::vector<Target> self;
    main.reset(W * ss, H * ss, true);
    if (self.size() < scene.faces.size())
        self.resize(scene.faces.size());
    for (size_t k = 0; k < scene.faces.size(); ++k)
        self[k].reset(W * ss, H * ss, false);
    rasterise(mesh, cam, main, self);

    // Shade and resolve the samples over the background.
    cv::Mat img = background(scene);  // RGB, display values
    ShadeContext ctx{&scene, &mesh, normalize(scene.light.direction)};
    const float invGamma = 1.0f / 2.2f;
    // Each sample carries weight 1/ss²; with 2×2 samples that is 0.25.
    const float weight = 1.0f / float(ss * ss);
    for (int y = 0; y < H; ++y) {
        cv::Vec3f* row = img.ptr<cv::Vec3f>(y);
        for (int x = 0; x < W; ++x) {
            // Samples of one surface within the pixel are shaded once; the
            // samples still decide how much of the pixel each surface covers.
            float acc[3] = {0, 0, 0};
            int covered = 0;
            // At most 16 groups, matching the 4×4 sample limit.
            int64_t groupKey[16];
            int groupTri[16], groupCount[16];
            size_t groupIdx[16];
            int groups = 0;
            for (int sy = 0; sy < ss; ++sy)
                for (int sx = 0; sx < ss; ++sx) {
                    const size_t idx = size_t(y * ss + sy) * (W * ss) + size_t(x * ss + sx);
                    const int t = main.tri[idx];
                    if (t < 0)
                        continue;
                    ++covered;
                    const Tri& tr = mesh.tris[size_t(t)];
                    // Key packs material, face + 1 and sub, plus a flag for inner-side skin. That
                    // flag keeps the mouth interior apart from the outer skin even though both are
                    // M_SKIN on the same face.
                    const int64_t key = (int64_t(tr.material) << 40) | (int64_t(tr.face + 1) << 20) | tr.sub |
                                        ((tr.material == M_SKIN && !frontFacing(mesh, tr)) ? (int64_t(1) << 48) : 0);
                    int g = 0;
                    while (g < groups && groupKey[g] != key)
                        ++g;
                    if (g == groups) {
                        groupKey[g] = key;
                        groupTri[g] = t;
                        groupIdx[g] = idx;
                        groupCount[g] = 0;
                        ++groups;
                    }
                    ++groupCount[g];
                }
            for (int g = 0; g < groups; ++g) {
                // Each group is shaded once at its first sample's weights, then weighted by its
                // sample count.
                const Vec3 c = shadeSample(ctx, groupTri[g], main.b0[groupIdx[g]], main.b1[groupIdx[g]]);
                const float n = float(groupCount[g]);
                // Converted to display values before averaging, the same space the background is
                // in.
                acc[0] += n * std::pow(float(std::max(0.0, c.x)), invGamma);
                acc[1] += n * std::pow(float(std::max(0.0, c.y)), invGamma);
                acc[2] += n * std::pow(float(std::max(0.0, c.z)), invGamma);
            }
            if (covered) {
                // Pixels with no covered sample keep the background unchanged. Otherwise the
                // uncovered fraction keeps that share of the background. Example: ss = 2 with 3
                // skin samples gives 0.25·background + 0.75·skin.
                const float bgw = float(ss * ss - covered) * weight;
                for (int c = 0; c < 3; ++c)
                    row[x][c] = row[x][c] * bgw + acc[c] * weight;
            }
        }
    }
    // See-through lenses.
    for (size_t k = 0; k < lenses.size(); ++k) {
        const Appearance& a = scene.faces[size_t(lensFace[k])].look;
        std::vector<cv::Point> poly;
        double depth = 0;
        for (const Vec3& p : lenses[k]) {
            double u, v;
            if (p.z <= 1e-3)
                continue;
            cam.pixel(p, u, v);
            // Points are scaled by 16 because fillPoly is given 4 fractional bits, which gives
            // subpixel outlines.
            poly.push_back(cv::Point(int(std::lround(u * 16)), int(std::lround(v * 16))));
            depth += p.z;
        }
        if (poly.size() < 3)
            continue;
        // The lens is treated as one plane at its mean depth.
        depth /= double(poly.size());
        cv::Mat mask = cv::Mat::zeros(H, W, CV_8U);
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(255), cv::LINE_AA, 4);
        const cv::Rect r = cv::boundingRect(poly);
        const int x0 = std::max(0, r.x / 16), x1 = std::min(W - 1, (r.x + r.width) / 16 + 1);
        const int y0 = std::max(0, r.y / 16), y1 = std::min(H - 1, (r.y + r.height) / 16 + 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const float m = mask.at<uint8_t>(y, x) / 255.0f;
                if (m <= 0)
                    continue;
                const size_t idx = size_t(y * ss) * (W * ss) + size_t(x * ss);
                // Tests only the first sample of the pixel. A surface more than 0.003 in front of
                // the lens, such as a hand, is left untinted.
                if (main.depth[idx] < depth - 0.003)
                    continue;
                // Added sheen is 0.12 at the lens's top row and fades to 0 at its bottom.
                const float sheen = float(0.12 * smoothstep(double(y1), double(y0), double(y)));
                cv::Vec3f& px = img.at<cv::Vec3f>(y, x);
                const float al = float(a.lensAlpha) * m;
                px[0] = px[0] * (1 - al) + float(a.lensTint.x) * al + sheen * m;
                px[1] = px[1] * (1 - al) + float(a.lensTint.y) * al + sheen * m;
                px[2] = px[2] * (1 - al) + float(a.lensTint.z) * al + sheen * m;
            }
    }

    // Labels are made after shading but read only the geometry and depth buffers, not the image.
    for (size_t k = 0; k < scene.faces.size(); ++k)
        out.labels.push_back(makeLabel(scene, scene.faces[k], posed[k], cam, &mesh, &main, &self[k], int(k)));

    applyEffects(scene.effects, img);
    cv::Mat rgb8, bgr;
    img.convertTo(rgb8, CV_8UC3, 255.0);
    // OpenCV's encoder and display code expect BGR, so the RGB image is swapped here.
    cv::cvtColor(rgb8, bgr, cv::COLOR_RGB2BGR);
    if (scene.effects.jpegQuality > 0) {
        std::vector<uint8_t> buf;
        // JPEG round trip to add compression artefacts; quality is capped at 100.
        cv::imencode(".jpg", bgr, buf, {cv::IMWRITE_JPEG_QUALITY, std::min(100, scene.effects.jpegQuality)});
        bgr = cv::imdecode(buf, cv::IMREAD_COLOR);
    }
    if (scene.effects.grey)
        cv::cvtColor(bgr, out.image, cv::COLOR_BGR2GRAY);
    else
        out.image = bgr;
    return out;
}

}  // namespace faceworld
