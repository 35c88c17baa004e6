// Procedural head: the skin is a grid of rays cast from a vertical axis
// (horizontal slices through the face, caps over the skull and under the
// neck) onto a smooth implicit surface; eye openings and the mouth are slits
// in that grid; the ears are separate shells. Units are displacement fields.

#include "FaceWorld/HeadModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

namespace faceworld {

namespace {

const double kPi = 3.14159265358979323846;
const double kDeg = kPi / 180.0;

// Ray axis of the skin grid.
const double kAxisZ = -0.085;
// Eyes: pupil x, aperture corners, lid heights.
const double kEyeX = 0.0325;
// The eyeball centre lies one radius behind the pupil's z, so the sphere's front touches z =
// kPupilFileOffset.
const double kEyeCentreZ = HeadModel::kPupilFileOffset - HeadModel::kEyeRadius;
// These x values are turned into column angles by makeCols, so the eye corners fall exactly on
// grid columns.
const double kEyeInnerX = 0.0185, kEyeOuterX = 0.0465;
const double kUpperLid = 0.0055, kLowerLid = 0.0042;
// These are the heights above and below the slit over which lid movement dies away (see fall).
const double kUpperFall = 0.014, kLowerFall = 0.010;
const double kLidGap = 0.0012;   // lid margin in front of the eyeball
const double kSkinGap = 0.0022;  // other skin over the eyeball
// Mouth line and half width.
const double kMouthY = -0.072;
const double kMouthHalf = 0.025;
// Band of horizontal slices and its caps.
const double kBandBottom = -0.130, kBandTop = 0.066;

double sq(double v) { return v * v; }
double gauss2(double dx, double sx, double dy, double sy) { return std::exp(-sq(dx / sx) - sq(dy / sy)); }

// Polynomial smooth minimum. It equals min(a, b) once |a - b| >= k and digs deepest at a == b,
// where it subtracts k/4. For example, a = b = 0 with k = 0.03 gives -0.0075.
double smin(double a, double b, double k)
{
    const double h = std::max(k - std::fabs(a - b), 0.0) / k;
    return std::min(a, b) - h * h * k * 0.25;
}

// Approximate signed distance. The point is scaled into the unit sphere, 1 is subtracted, and the
// result is rescaled by the smallest radius. It is negative inside and exactly zero on the
// ellipsoid.
double ellipsoid(const Vec3& p, const Vec3& c, const Vec3& r)
{
    const Vec3 q((p.x - c.x) / r.x, (p.y - c.y) / r.y, (p.z - c.z) / r.z);
    return (length(q) - 1.0) * std::min(r.x, std::min(r.y, r.z));
}

// Outward relief of the face on top of the base shape.
double relief(const Vec3& p)
{
    const double ax = std::fabs(p.x), x = p.x, y = p.y;
    double d = 0;
    // Nose: ridge from the root to the tip, falling steeply under the tip.
    const double tipY = -0.041;
    double h;
    // Above the tip, t runs from 0 at y = 0.010 to 1 at the tip, raising the ridge from 1.2 mm to
    // 19 mm. Below the tip the height drops from the same 19 mm to 0 over 12.5 mm, so the two
    // branches meet without a step.
    if (y >= tipY) {
        const double t = std::min(1.0, std::max(0.0, (0.010 - y) / (0.010 - tipY)));
        h = 0.0012 + 0.0178 * std::pow(t, 1.6);
    } else {
        const double s = std::min(1.0, (tipY - y) / 0.0125);
        h = 0.019 * std::pow(1.0 - s, 1.4);
    }
    // The ridge's gaussian half-width grows from 5.5 mm at the root to 11 mm at the tip.
    const double yy = std::min(1.0, std::max(0.0, (0.010 - y) / (0.010 - tipY)));
    const double w = 0.0055 + 0.0055 * yy;
    d += h * std::exp(-sq(x / w)) * smoothstep(0.020, 0.008, y);
    d += 0.003 * gauss2(x, 0.008, y - tipY, 0.006);
    // Nostril wings.
    d += 0.0068 * gauss2(ax - 0.0125, 0.0062, y + 0.0435, 0.0062);
    // Brow ridge, eye sockets, cheekbones.
    d += 0.0050 * gauss2(ax - 0.030, 0.022, y - 0.021, 0.009);
    d -= 0.0070 * gauss2(ax - kEyeX, 0.017, y, 0.014);
    d += 0.0050 * gauss2(ax - 0.047, 0.016, y + 0.024, 0.014);
    // Lips, the line between them, chin.
    d += 0.0046 * gauss2(x, 0.021, y + 0.0660, 0.0055);
    d += 0.0046 * gauss2(x, 0.019, y + 0.0785, 0.0055);
    // The fourth power in x keeps the groove flat across the mouth's width and lets it drop
    // sharply at the corners. Its 1.2 mm y scale keeps it thin.
    d -= 0.0015 * std::exp(-sq(sq(x / 0.024)) - sq((y - kMouthY) / 0.0012));
    d += 0.0050 * gauss2(x, 0.018, y + 0.101, 0.012);
    d -= 0.0020 * gauss2(x, 0.018, y + 0.089, 0.004);
    d -= 0.0008 * gauss2(x, 0.003, y + 0.058, 0.006);
    // Nasolabial folds.
    const double fold = ax - (0.018 + 0.45 * (-0.045 - y));
    d -= 0.0012 * std::exp(-sq(fold / 0.003)) * gauss2(0, 1, y + 0.060, 0.014);
    // The relief is faded out with depth, so features only shape the front of the head.
    return d * smoothstep(-0.065, -0.035, p.z);
}

// Negative inside the head.
double headField(const Vec3& p)
{
    // The cranium, face, mandible and chin ellipsoids and the neck are joined with smooth minima.
    // The relief is then subtracted, so positive relief moves the zero surface outward.
    const double cranium = ellipsoid(p, {0, 0.030, -0.088}, {0.073, 0.093, 0.098});
    const double face = ellipsoid(p, {0, -0.028, -0.048}, {0.064, 0.078, 0.056});
    const double mandible = ellipsoid(p, {0, -0.068, -0.050}, {0.060, 0.036, 0.058});
    const double chin = ellipsoid(p, {0, -0.096, -0.018}, {0.030, 0.024, 0.026});
    // The neck is a vertical cylinder of radius 52 mm about x = 0, z = -0.098. The max cuts it to
    // -0.24 < y < -0.03.
    double neck = (std::sqrt(sq(p.x / 0.052) + sq((p.z + 0.098) / 0.052)) - 1.0) * 0.052;
    neck = std::max(neck, std::max(p.y + 0.03, -(p.y + 0.24)));
    double f = smin(cranium, face, 0.03);
    f = smin(f, smin(mandible, chin, 0.015), 0.018);
    f = smin(f, neck, 0.012);
    return f - relief(p);
}

// Outermost crossing of the ray o + r d with the head surface.
Vec3 castRay(const Vec3& o, const Vec3& d)
{
    // Marches inward from 0.30 m in 2 mm steps until the first point inside, so the crossing found
    // is the outermost one. Features thinner than a step can be passed over. If no point along the
    // ray lies inside, the origin itself is returned.
    double r = 0.30;
    const double step = 0.002;
    while (r > 0 && headField(o + d * r) > 0)
        r -= step;
    if (r <= 0)
        return o;
    // Invariant: lo is inside or on the surface and hi is outside. Twenty-eight halvings shrink
    // the 2 mm bracket below a nanometre.
    double lo = r, hi = r + step;
    for (int k = 0; k < 28; ++k) {
        const double m = 0.5 * (lo + hi);
        if (headField(o + d * m) > 0)
            hi = m;
        else
            lo = m;
    }
    return o + d * (0.5 * (lo + hi));
}

// Lid heights along an eye, u = 0 inner corner .. 1 outer corner.
double upperLid(double u)
{
    // Zero at and beyond both corners. The exponent moves the peak to u = 0.5^(1/0.756) ≈ 0.40,
    // toward the inner corner; the lower lid's 1.357 puts its peak near u ≈ 0.60.
    if (u <= 0 || u >= 1)
        return 0;
    return kUpperLid * std::pow(std::sin(kPi * std::pow(u, 0.756)), 0.8);
}
double lowerLid(double u)
{
    if (u <= 0 || u >= 1)
        return 0;
    return kLowerLid * std::pow(std::sin(kPi * std::pow(u, 1.357)), 0.9);
}
// 1 for t <= 0, falling quadratically to 0 at t = 1; for example, t = 0.5 gives 0.25.
double fall(double t) { return t >= 1 ? 0 : sq(1 - std::max(0.0, t)); }

// size scales both lid heights and is used by the eye-size unit. closure blends the open lid shape
// toward the closed one.
struct LidState {
    double closure = 0;  // 0 open .. 1 closed
    double size = 1;
};

enum RowKind { kBottomCap, kBand, kTopCap };
enum Slit { kNoSlit, kEyeLower, kEyeUpper, kMouthLower, kMouthUpper };

// Band rows cast horizontal rays from height y0 on the axis. Cap rows cast rays tilted by phi from
// the band's end height.
struct Row {
    RowKind kind;
    double y0;   // slice height (band) or cap origin height
    double phi;  // cap elevation
    Slit slit;
};

// Where a skin grid vertex sits before shaping.
struct SkinParam {
    int row = -1, col = -1;
    double theta = 0;
    int eyeSide = 0;     // +1 upper lid side, -1 lower lid side, 0 neither
    int mouthSide = 0;   // +1 above the mouth line, -1 below, 0 shared slit vertex
    bool lidMargin = false;
    bool pole = false;
};

// build runs the stages in order. Each stage reads the rows, columns, grid, params and vertices
// left by the earlier ones and appends to m.
class Builder {
public:
    HeadModel m;
    std::vector<Row> rows;
    std::vector<double> cols;  // radians
    // There is one entry per vertex index. Entries past the skin are default-filled by resize, so
    // lookups by any vertex index stay in range.
    std::vector<SkinParam> params;
    int eyeLowerRow = -1, eyeUpperRow = -1, mouthLowerRow = -1, mouthUpperRow = -1;
    // For the left eye the inner column has a smaller index than the outer; for the right eye the
    // order is reversed.
    int eyeCol[2][2];   // [eye: 0 left (+x), 1 right][0 inner, 1 outer]
    int mouthCol[2];    // [0 left (+x), 1 right]
    int centreCol = -1;
    std::vector<Vec3> earRoot, earOut, earUp, earBack;  // per ear
    // The index of each ear's first vertex in m.vertices.
    std::vector<int> earStart;

    void build();

private:
    void makeRows();
    void makeCols();
    double eyeU(int eye, double theta) const;
    Vec3 placeSkin(const SkinParam& p, const LidState lids[2]) const;
    void makeSkin();
    void makeEar(int side);
    void makeCavity();
    void mapPoints();
    void makeUnits();
    int nearestFront(double x, double y, double minZ) const;
    int colOfTheta(double theta) const;
};

// Rows run bottom to top: bottom cap from -80° to -11°, band slices by rising y, then top cap from
// 10° to 80°. The grid and the triangle strips depend on this order.
void Builder::makeRows()
{
    const double bottomPhi[] = {-80, -66, -52, -38, -24, -11};
    for (double a : bottomPhi)
        rows.push_back({kBottomCap, kBandBottom, a * kDeg, kNoSlit});
    struct Seg {
        double start, end, step;
    };
    // Steps are finer around the mouth (2.5 mm) and the eyes (2 mm). Each segment stops just
    // before its end, which is where the next one starts, so no height appears twice.
    const Seg segs[] = {{-0.130, -0.102, 0.004}, {-0.102, -0.052, 0.0025}, {-0.052, -0.012, 0.0035},
                        {-0.012, 0.030, 0.002},  {0.030, 0.0665, 0.004}};
    for (const Seg& s : segs)
        for (int k = 0;; ++k) {
            // Rounding to micrometres makes the accumulated heights hit 0 and kMouthY exactly. For
            // example, -0.102 + 12 * 0.0025 becomes exactly -0.072.
            const double y = std::round((s.start + k * s.step) * 1e6) / 1e6;
            if (y >= s.end - 1e-9)
                break;
            // A slit height yields two rows at the same y, lower copy first. The upper copy's
            // index is therefore always the lower one's plus one, which makeSkin relies on.
            if (std::fabs(y) < 1e-9) {
                eyeLowerRow = int(rows.size());
                rows.push_back({kBand, 0.0, 0, kEyeLower});
                eyeUpperRow = int(rows.size());
                rows.push_back({kBand, 0.0, 0, kEyeUpper});
            } else if (std::fabs(y - kMouthY) < 1e-9) {
                mouthLowerRow = int(rows.size());
                rows.push_back({kBand, kMouthY, 0, kMouthLower});
                mouthUpperRow = int(rows.size());
                rows.push_back({kBand, kMouthY, 0, kMouthUpper});
            } else {
                rows.push_back({kBand, y, 0, kNoSlit});
            }
        }
    for (int a = 10; a <= 80; a += 10)
        rows.push_back({kTopCap, kBandTop, a * kDeg, kNoSlit});
}

// Builds 43 front columns every 3° over ±63°, then moves the nearest front column onto each corner
// angle. Twenty-three back columns fill the rest, everything is wrapped into (-180°, 180°], and
// the list is sorted.
void Builder::makeCols()
{
    std::vector<double> deg;
    for (int k = -21; k <= 21; ++k)
        deg.push_back(3.0 * k);
    // Corners of the eyes and the mouth fall on columns.
    auto cornerTheta = [](double x, double z) { return std::atan2(x, z - kAxisZ) / kDeg; };
    const double knots[] = {cornerTheta(kEyeInnerX, -0.004), cornerTheta(kEyeOuterX, -0.010),
                            cornerTheta(kMouthHalf, -0.002)};
    for (double k : knots)
        for (double s : {1.0, -1.0}) {
            // s = ±1 mirrors each corner, so both sides get matching columns.
            size_t best = 0;
            for (size_t i = 1; i < deg.size(); ++i)
                if (std::fabs(deg[i] - s * k) < std::fabs(deg[best] - s * k))
                    best = i;
            deg[best] = s * k;
        }
    const int back = 23;
    // Back columns are spaced (360 - 126) / 24 = 9.75° apart, from 72.75° to 287.25°. Wrapped, the
    // last lies at -72.75°, leaving gaps of 9.75° on either side of the front span.
    for (int k = 1; k <= back; ++k)
        deg.push_back(63.0 + k * (360.0 - 126.0) / (back + 1));
    for (double& d : deg)
        if (d > 180)
            d -= 360;
    std::sort(deg.begin(), deg.end());
    for (double d : deg)
        cols.push_back(d * kDeg);
    // Nearest column by plain angle difference. Wrap-around is not handled, which is enough for
    // the front angles looked up here.
    auto find = [&](double t) {
        int best = 0;
        for (int i = 1; i < int(cols.size()); ++i)
            if (std::fabs(cols[i] - t) < std::fabs(cols[best] - t))
                best = i;
        return best;
    };
    eyeCol[0][0] = find(knots[0] * kDeg);
    eyeCol[0][1] = find(knots[1] * kDeg);
    eyeCol[1][0] = find(-knots[0] * kDeg);
    eyeCol[1][1] = find(-knots[1] * kDeg);
    mouthCol[0] = find(knots[2] * kDeg);
    mouthCol[1] = find(-knots[2] * kDeg);
    centreCol = find(0);
}

// The same nearest-column search as in makeCols, used after the columns are fixed.
int Builder::colOfTheta(double theta) const
{
    int best = 0;
    for (int i = 1; i < int(cols.size()); ++i)
        if (std::fabs(cols[i] - theta) < std::fabs(cols[best] - theta))
            best = i;
    return best;
}

// Linear in theta: 0 at the eye's inner corner column and 1 at its outer one. For the right eye
// both angles are negative, so u still grows outward. Values outside (0, 1) mean the column is not
// over that eye.
double Builder::eyeU(int eye, double theta) const
{
    const double a = cols[eyeCol[eye][0]], b = cols[eyeCol[eye][1]];
    return (theta - a) / (b - a);
}

// For band rows the ray origin is lifted or lowered by the lid shape where the column lies over an
// eye, scaled down by distance from the slit. Caps tilt the ray instead, and poles point straight
// up or down. After casting, vertices near an eye are pushed onto its eyeball sphere.
Vec3 Builder::placeSkin(const SkinParam& p, const LidState lids[2]) const
{
    const Row& r = rows[p.row];
    Vec3 origin(0, r.y0, kAxisZ), dir;
    if (r.kind == kBand) {
        double y = r.y0;
        for (int e = 0; e < 2; ++e) {
            const double u = eyeU(e, p.theta);
            if (u <= 0 || u >= 1)
                continue;
            const LidState& L = lids[e];
            if (p.eyeSide > 0) {
                // Open, the upper lid rises by upperLid(u). Closed, it sinks to 0.7 * lowerLid(u)
                // below the slit, while the lower lid rises to that same height, so the lids meet.
                const double h = L.size * mix(upperLid(u), -0.7 * lowerLid(u), L.closure);
                // A row 7 mm above the slit (half of kUpperFall) moves by a quarter of the lid
                // height. Rows 14 mm or more above it do not move.
                y += h * fall(r.y0 / kUpperFall);
            } else if (p.eyeSide < 0) {
                const double h = L.size * mix(lowerLid(u), 0.7 * lowerLid(u), L.closure);
                y -= h * fall(-r.y0 / kLowerFall);
            }
        }
        origin.y = y;
        dir = Vec3(std::sin(p.theta), 0, std::cos(p.theta));
    } else {
        dir = Vec3(std::sin(p.theta) * std::cos(r.phi), std::sin(r.phi), std::cos(p.theta) * std::cos(r.phi));
    }
    if (p.pole)
        dir = Vec3(0, r.kind == kTopCap ? 1 : -1, 0);
    Vec3 v = castRay(origin, dir);
    // Lids lie on the eyeballs.
    for (int e = 0; e < 2; ++e) {
        const double ex = e == 0 ? kEyeX : -kEyeX;
        const double d2 = sq(v.x - ex) + sq(v.y);
        const double R = HeadModel::kEyeRadius;
        // A lid-margin vertex is snapped onto its eye's sphere plus kLidGap, but only for the eye
        // on the same side as its angle. Other nearby skin is moved forward only when it would sit
        // inside the eyeball plus kSkinGap.
        if (p.lidMargin && (e == 0) == (p.theta > 0)) {
            v.z = kEyeCentreZ + std::sqrt(std::max(R * R - d2, 0.0)) + kLidGap;
        } else if (d2 < sq(R + 0.004) && v.z > kEyeCentreZ - 0.01) {
            v.z = std::max(v.z, kEyeCentreZ + std::sqrt(std::max(R * R - d2, 0.0)) + kSkinGap);
        }
    }
    return v;
}

// Fills a rows × columns grid of vertex indices. Outside the eye and mouth openings, the upper
// copy of a slit row reuses the vertex of the row below, so the slit opens only across those
// openings. It then joins neighbouring rows into triangle strips and caps both ends with fans.
void Builder::makeSkin()
{
    const int R = int(rows.size()), C = int(cols.size());
    m.gridRows = R;
    m.gridCols = C;
    m.grid.assign(size_t(R) * C, -1);
    m.gridTheta = cols;
    // Only ever called for upper slit rows. Within each opening the comparison follows the column
    // order, which is reversed for the right eye and for the mouth.
    auto inHole = [&](int row, int c) {
        if (row == eyeUpperRow)
            return (c > eyeCol[0][0] && c < eyeCol[0][1]) || (c > eyeCol[1][1] && c < eyeCol[1][0]);
        if (row == mouthUpperRow)
            return c > mouthCol[1] && c < mouthCol[0];
        return true;
    };
    const LidState open[2];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            const Row& row = rows[r];
            if ((row.slit == kEyeUpper || row.slit == kMouthUpper) && !inHole(r, c)) {
                // The vertex of row r - 1 (the lower copy) is reused. A shared mouth vertex gets
                // mouthSide 0, so both lips pull it equally.
                m.grid[size_t(r) * C + c] = m.grid[size_t(r - 1) * C + c];
                if (row.slit == kMouthUpper)
                    params[m.grid[size_t(r) * C + c]].mouthSide = 0;
                continue;
            }
            SkinParam p;
            p.row = r;
            p.col = c;
            p.theta = cols[c];
            if (row.kind == kBand) {
                // Slit rows take their side from which copy they are. Other band rows take it from
                // their height relative to the slit.
                p.eyeSide = row.slit == kEyeUpper ? 1 : row.slit == kEyeLower ? -1 : (row.y0 > 0 ? 1 : -1);
                p.mouthSide = row.slit == kMouthUpper ? 1 : row.slit == kMouthLower ? -1 : (row.y0 > kMouthY ? 1 : -1);
                // The tolerance counts the corner columns (u = 0 and u = 1) as lid margin, so
                // corners are also snapped onto the eyeball, though their lid height is zero.
                if (row.slit == kEyeUpper || row.slit == kEyeLower)
                    for (int e = 0; e < 2; ++e) {
                        const double u = eyeU(e, p.theta);
                        if (u >= -1e-9 && u <= 1 + 1e-9)
                            p.lidMargin = true;
                    }
            } else {
                p.eyeSide = 0;
                p.mouthSide = row.kind == kTopCap ? 1 : -1;
            }
            m.grid[size_t(r) * C + c] = int(m.vertices.size());
            m.vertices.push_back(placeSkin(p, open));
            params.push_back(p);
        }
    // Poles.
    int poles[2];
    for (int k = 0; k < 2; ++k) {
        SkinParam p;
        p.row = k == 0 ? 0 : R - 1;
        p.pole = true;
        p.mouthSide = k == 0 ? -1 : 1;
        poles[k] = int(m.vertices.size());
        m.vertices.push_back(placeSkin(p, open));
        params.push_back(p);
    }
    m.skinVertexCount = int(m.vertices.size());

    // Columns wrap modulo C, so the last column joins the first and closes the band.
    auto at = [&](int r, int c) { return m.grid[size_t(r) * C + ((c % C) + C) % C]; };
    // Triangles that repeat an index are dropped. Each triangle is wound so that its cross product
    // points toward the axis point inside. makeCavity and mapPoints negate it to get outward
    // normals.
    auto addTri = [&](int a, int b, int c, const Vec3& inside) {
        if (a == b || b == c || a == c)
            return;
        const Vec3 n = cross(m.vertices[b] - m.vertices[a], m.vertices[c] - m.vertices[a]);
        const Vec3 centre = (m.vertices[a] + m.vertices[b] + m.vertices[c]) * (1.0 / 3.0);
        if (dot(n, centre - inside) > 0)
            std::swap(b, c);
        m.triangles.push_back({a, b, c});
        m.trianglePart.push_back(Part::Skin);
    };
    for (int r = 0; r + 1 < R; ++r) {
        // Joining a lower slit copy to its upper copy would seal the eye or mouth opening.
        if (r == eyeLowerRow || r == mouthLowerRow)
            continue;  // slit: the two copies of a row are not joined
        const Vec3 inside(0, 0.5 * (rows[r].y0 + rows[r + 1].y0), kAxisZ);
        for (int c = 0; c < C; ++c) {
            const int a = at(r, c), b = at(r, c + 1), d = at(r + 1, c), e = at(r + 1, c + 1);
            addTri(a, b, e, inside);
            addTri(a, e, d, inside);
        }
    }
    // Both margin lists run from the inner to the outer corner column. The corners' upper-row
    // entries are the shared lower-row vertices, so each pair of lists starts and ends on the same
    // vertices.
    for (int e = 0; e < 2; ++e) {
        const int step = eyeCol[e][1] > eyeCol[e][0] ? 1 : -1;
        for (int c = eyeCol[e][0];; c += step) {
            m.lidMargin[e][0].push_back(at(eyeUpperRow, c));
            m.lidMargin[e][1].push_back(at(eyeLowerRow, c));
            if (c == eyeCol[e][1])
                break;
        }
    }
    // Fans join the lowest and highest rows to the two pole vertices.
    for (int c = 0; c < C; ++c) {
        addTri(poles[0], at(0, c), at(0, c + 1), Vec3(0, kBandBottom, kAxisZ));
        addTri(poles[1], at(R - 1, c), at(R - 1, c + 1), Vec3(0, kBandTop, kAxisZ));
    }
}

// The ear root is the skin vertex at 88° on the band slice nearest y = -0.012. The ear is a disc
// of a centre plus seven rings of 24 vertices, laid out in the plane of back and up and lifted
// along out by a height profile.
void Builder::makeEar(int side)
{
    const double sgn = side == 0 ? 1.0 : -1.0;
    SkinParam p;
    p.theta = sgn * 88 * kDeg;
    // Slice nearest the ear canal's height.
    int best = -1;
    for (int r = 0; r < int(rows.size()); ++r)
        if (rows[r].kind == kBand && (best < 0 || std::fabs(rows[r].y0 + 0.012) < std::fabs(rows[best].y0 + 0.012)))
            best = r;
    p.row = best;
    const LidState open[2];
    const Vec3 root = placeSkin(p, open);
    const Vec3 out(sgn, 0, 0);
    const double tilt = 15 * kDeg;
    // Up is tilted 15° backward, toward -z.
    const Vec3 up(0, std::cos(tilt), -std::sin(tilt));
    // For the left ear up × out already has negative z. For the right ear it points forward, so it
    // is flipped, and back always faces -z.
    Vec3 back = normalize(cross(up, out));
    if (back.z > 0)
        back = -back;
    earRoot.push_back(root);
    earOut.push_back(out);
    earUp.push_back(up);
    earBack.push_back(back);

    const int na = 24;
    const double rings[] = {0.0, 0.22, 0.42, 0.6, 0.75, 0.87, 0.95, 1.0};
    const int nr = int(sizeof(rings) / sizeof(rings[0]));
    const double a0 = 0.014, b0 = 0.0;
    earStart.push_back(int(m.vertices.size()));
    // The rim is 14 mm behind the root in the back direction. It is 16.5 mm wide, scaled by 1 +
    // 0.18 sin, and narrowed by 0.85 on the forward half. It reaches 31 mm above the root and 30
    // mm below.
    auto outline = [&](double al, double& a, double& b) {
        const double c = std::cos(al), s = std::sin(al);
        const double ra = 0.0165 * (1 + 0.18 * s) * (c < 0 ? 0.85 : 1.0);
        const double rb = s > 0 ? 0.031 : 0.030;
        a = a0 + ra * c;
        b = b0 + rb * s;
    };
    // s runs from the disc centre (0) to the rim (1). The height starts 5 mm inside the head and
    // stands out more toward the back rim, up to 18 mm of attachment. It dips into a bowl around s
    // = 0.38 on the lower part and rises in a rolled rim near s = 0.93.
    auto place = [&](double s, double al) {
        double a, b;
        outline(al, a, b);
        a = a0 + s * (a - a0);
        b = b0 + s * (b - b0);
        const double attach = 0.003 + 0.015 * smoothstep(-0.7, 0.7, std::cos(al));
        double h = -0.005 + attach * std::pow(s, 0.8) + 0.004 * s;
        h -= 0.005 * std::exp(-sq((s - 0.38) / 0.2)) * smoothstep(-0.2, 0.5, -std::sin(al) + 0.3);
        h += 0.0025 * std::exp(-sq((s - 0.93) / 0.06));
        return root + back * a + up * b + out * h;
    };
    const int centre = int(m.vertices.size());
    m.vertices.push_back(place(0, 0));
    for (int ri = 1; ri < nr; ++ri)
        for (int k = 0; k < na; ++k)
            m.vertices.push_back(place(rings[ri], 2 * kPi * k / na));
    // Ring ri (1 to 7) starts at centre + 1 + (ri - 1) * 24; k wraps modulo the 24 spokes.
    auto ringVertex = [&](int ri, int k) { return centre + 1 + (ri - 1) * na + ((k % na) + na) % na; };
    // Wound so the cross product points against out, the same inward sense as the skin.
    auto addTri = [&](int a, int b, int c) {
        const Vec3 n = cross(m.vertices[b] - m.vertices[a], m.vertices[c] - m.vertices[a]);
        if (dot(n, out) > 0)
            std::swap(b, c);
        m.triangles.push_back({a, b, c});
        m.trianglePart.push_back(Part::Ear);
    };
    for (int k = 0; k < na; ++k)
        addTri(centre, ringVertex(1, k), ringVertex(1, k + 1));
    for (int ri = 1; ri + 1 < nr; ++ri)
        for (int k = 0; k < na; ++k) {
            addTri(ringVertex(ri, k), ringVertex(ri, k + 1), ringVertex(ri + 1, k + 1));
            addTri(ringVertex(ri, k), ringVertex(ri + 1, k + 1), ringVertex(ri + 1, k));
        }
    // Feature points of this ear (odd indices left, even right).
    struct EarPoint {
        int index;  // left-ear index
        double s, angleDeg;
    };
    const EarPoint pts[] = {{1, 1.0, 90},   {3, 1.0, 0},     {5, 1.0, -90},   {7, 0.75, 180},
                            {9, 0.22, 195}, {11, 1.0, 150},  {13, 1.0, 45},   {15, 1.0, -45},
                            {17, 0.6, 60},  {19, 1.0, -150}, {21, 0.6, -15},  {23, 0.6, -120}};
    for (const EarPoint& e : pts) {
        int ri = 1;
        for (int k = 1; k < nr; ++k)
            if (std::fabs(rings[k] - e.s) < std::fabs(rings[ri] - e.s))
                ri = k;
        // Each point snaps to the nearest ring and spoke. For example, 195° gives round(13.0) =
        // spoke 13, and -90° gives -6, which ringVertex wraps to spoke 18.
        const int k = int(std::lround(e.angleDeg / 360.0 * na));
        // Group 10 uses odd indices for the left ear, side 0; the right ear (side 1) adds one to
        // get the even partner.
        m.points.push_back({10, e.index + side, ringVertex(ri, k)});
    }
    params.resize(m.vertices.size());
}

// Measures how hollow each vertex is: the mean of its triangle neighbours minus the vertex,
// projected on the summed, area-weighted outward normal. A 2.5 mm deep hollow maps to 1, and
// bulges clamp to 0. Vertices in no triangle, such as the pupils and the turning point, keep 0.
void Builder::makeCavity()
{
    const size_t n = m.vertices.size();
    std::vector<Vec3> normal(n), sum(n);
    std::vector<int> count(n, 0);
    for (const auto& t : m.triangles) {
        const Vec3 f = cross(m.vertices[t[1]] - m.vertices[t[0]], m.vertices[t[2]] - m.vertices[t[0]]);
        for (int k = 0; k < 3; ++k) {
            normal[t[k]] -= f;  // outward
            for (int j = 1; j < 3; ++j) {
                sum[t[k]] += m.vertices[t[(k + j) % 3]];
                ++count[t[k]];
            }
        }
    }
    m.cavity.assign(n, 0.0f);
    for (size_t v = 0; v < n; ++v) {
        if (!count[v])
            continue;
        const Vec3 lap = sum[v] * (1.0 / count[v]) - m.vertices[v];
        const double c = dot(lap, normalize(normal[v]));
        m.cavity[v] = float(clamp01(c / 0.0025));
    }
}

// Nearest skin vertex in the x,y projection among those at or in front of minZ. The depth cut
// keeps back-of-head vertices with the same x,y out. Poles are skipped. Returns -1 if nothing
// qualifies.
int Builder::nearestFront(double x, double y, double minZ) const
{
    int best = -1;
    double bd = 1e9;
    for (int v = 0; v < m.skinVertexCount; ++v) {
        const Vec3& p = m.vertices[v];
        if (p.z < minZ || params[v].pole)
            continue;
        const double d = sq(p.x - x) + sq(p.y - y);
        if (d < bd) {
            bd = d;
            best = v;
        }
    }
    return best;
}

// Adds feature points as (group, index, vertex). Eye and mouth points come from slit-row grid
// cells, other points from nearestFront, and contour points from a silhouette walk. The list is
// sorted by group, then index.
void Builder::mapPoints()
{
    const int C = int(cols.size());
    auto grid = [&](int r, int c) { return m.grid[size_t(r) * C + c]; };
    std::vector<FeatureVertex>& P = m.points;
    auto add = [&](int g, int i, int v) { P.push_back({g, i, v}); };
    // Eyes: e = 0 left (odd / left indices), 1 right.
    for (int e = 0; e < 2; ++e) {
        const int in = eyeCol[e][0], out = eyeCol[e][1];
        // Maps a fraction u along the eye, from inner to outer corner, to the nearest column.
        auto colAt = [&](double u) { return colOfTheta(cols[in] + u * (cols[out] - cols[in])); };
        auto upper = [&](double u) { return grid(eyeUpperRow, colAt(u)); };
        auto lower = [&](double u) { return grid(eyeLowerRow, colAt(u)); };
        const int L = e;  // index offset: left odd / first of the pair
        add(3, 1 + L, upper(0.5));
        add(3, 3 + L, lower(0.5));
        // Corners are taken from the lower slit row, whose vertices the upper row shares at the
        // corner columns.
        add(3, e == 0 ? 7 : 12, grid(eyeLowerRow, out));
        add(3, e == 0 ? 11 : 8, grid(eyeLowerRow, in));
        // Points on the lid creases above and below the opening.
        auto rowNear = [&](double y) {
            int best = 0;
            for (int r = 0; r < int(rows.size()); ++r)
                if (rows[r].kind == kBand && std::fabs(rows[r].y0 - y) < std::fabs(rows[best].y0 - y))
                    best = r;
            return best;
        };
        add(3, 13 + L, grid(rowNear(0.0035), colAt(0.5)));
        add(3, 9 + L, grid(rowNear(-0.004), colAt(0.5)));
        // 12.5 / 12.9 upper outer / inner, 12.7 / 12.11 lower outer / inner
        // (right eye: 12.10 / 12.6 upper, 12.12 / 12.8 lower).
        add(12, e == 0 ? 5 : 10, upper(0.75));
        add(12, e == 0 ? 9 : 6, upper(0.25));
        add(12, e == 0 ? 7 : 12, lower(0.75));
        add(12, e == 0 ? 11 : 8, lower(0.25));
    }
    // Brows: inner, between, top, between, outer.
    const double brow[5][2] = {{0.0155, 0.0195}, {0.0255, 0.0245}, {0.0360, 0.0268}, {0.0465, 0.0258}, {0.0565, 0.0212}};
    const int browL[5][2] = {{4, 1}, {14, 1}, {4, 3}, {14, 3}, {4, 5}};
    const int browR[5][2] = {{4, 2}, {14, 2}, {4, 4}, {14, 4}, {4, 6}};
    for (int k = 0; k < 5; ++k) {
        add(browL[k][0], browL[k][1], nearestFront(brow[k][0], brow[k][1], -0.03));
        add(browR[k][0], browR[k][1], nearestFront(-brow[k][0], brow[k][1], -0.03));
    }
    // Nose.
    add(14, 25, nearestFront(0, 0.003, -0.02));
    add(14, 24, nearestFront(0, -0.008, -0.02));
    add(14, 23, nearestFront(0, -0.019, -0.02));
    add(14, 22, nearestFront(0, -0.030, -0.02));
    {
        // The nose tip is the centre-column vertex furthest forward among band rows between y =
        // -0.05 and -0.03.
        int tip = -1;
        for (int r = 0; r < int(rows.size()); ++r)
            if (rows[r].kind == kBand && rows[r].y0 > -0.05 && rows[r].y0 < -0.03) {
                const int v = grid(r, centreCol);
                if (tip < 0 || m.vertices[v].z > m.vertices[tip].z)
                    tip = v;
            }
        add(9, 3, tip);
    }
    add(9, 15, nearestFront(0, -0.0515, -0.02));
    add(9, 1, nearestFront(0.0170, -0.0425, -0.02));
    add(9, 2, nearestFront(-0.0170, -0.0425, -0.02));
    add(9, 5, nearestFront(0.0080, -0.0495, -0.02));
    add(9, 4, nearestFront(-0.0080, -0.0495, -0.02));
    // Mouth: inner lip on the slit, outer lip on the lip borders.
    auto mouthColAt = [&](double x) { return colOfTheta(std::atan2(x, -0.001 - kAxisZ)); };
    add(2, 2, grid(mouthUpperRow, centreCol));
    add(2, 3, grid(mouthLowerRow, centreCol));
    add(2, 4, grid(mouthLowerRow, mouthCol[0]));
    add(2, 5, grid(mouthLowerRow, mouthCol[1]));
    add(2, 6, grid(mouthUpperRow, mouthColAt(0.0125)));
    add(2, 7, grid(mouthUpperRow, mouthColAt(-0.0125)));
    add(2, 8, grid(mouthLowerRow, mouthColAt(0.0125)));
    add(2, 9, grid(mouthLowerRow, mouthColAt(-0.0125)));
    add(8, 1, nearestFront(0, -0.0635, -0.02));
    add(8, 2, nearestFront(0, -0.0830, -0.02));
    add(8, 3, grid(mouthLowerRow, mouthCol[0]));
    add(8, 4, grid(mouthLowerRow, mouthCol[1]));
    add(8, 5, nearestFront(0.0160, -0.0665, -0.02));
    add(8, 6, nearestFront(-0.0160, -0.0665, -0.02));
    add(8, 7, nearestFront(0.0140, -0.0800, -0.02));
    add(8, 8, nearestFront(-0.0140, -0.0800, -0.02));
    add(8, 9, nearestFront(-0.0065, -0.0622, -0.02));
    add(8, 10, nearestFront(0.0065, -0.0622, -0.02));
    // Face contour: the frontal silhouette of cheeks and jaw, in front of the
    // ears, resampled evenly from the temples to the chin.
    // Chin: going down the middle below the lower lip, the first vertex whose
    // surface turns away from a frontal view.
    std::vector<Vec3> normal(m.vertices.size());
    // Summed, area-weighted outward normals, negated as in makeCavity.
    for (const auto& t : m.triangles) {
        const Vec3 f = cross(m.vertices[t[1]] - m.vertices[t[0]], m.vertices[t[2]] - m.vertices[t[0]]);
        for (int k = 0; k < 3; ++k)
            normal[t[k]] -= f;
    }
    int chin = -1;
    // Rows are scanned top down, starting from the first band row at or below y = -0.095. The scan
    // stops at the first centre vertex whose normal's z falls below 0.35, about 70° from frontal.
    // If none does, the lowest band row's centre vertex is kept.
    for (int r = int(rows.size()) - 1; r >= 0; --r) {
        if (rows[r].kind != kBand || rows[r].y0 > -0.095)
            continue;
        chin = grid(r, centreCol);
        if (normalize(normal[chin]).z < 0.35)
            break;
    }
    for (int e = 0; e < 2; ++e) {
        std::vector<int> line;
        // Walks band rows from y = 0.008 down to 4 mm above the chin, skipping upper slit copies
        // that would repeat vertices. Each row contributes its widest vertex on this side that
        // lies forward of a depth limit, which eases from -0.060 to -0.035 below y = -0.085 as the
        // jaw narrows.
        for (int r = int(rows.size()) - 1; r >= 0; --r) {
            if (rows[r].kind != kBand || rows[r].y0 > 0.008 || rows[r].slit == kEyeUpper ||
                rows[r].slit == kMouthUpper)
                continue;
            if (rows[r].y0 < m.vertices[chin].y + 0.004)
                break;
            int best = -1;
            for (int c = 0; c < C; ++c) {
                const int v = grid(r, c);
                const Vec3& p = m.vertices[v];
                if (p.z < (rows[r].y0 > -0.085 ? -0.060 : -0.035) || (e == 0 ? p.x < 0 : p.x > 0))
                    continue;
                if (best < 0 || std::fabs(p.x) > std::fabs(m.vertices[best].x))
                    best = v;
            }
            if (best >= 0)
                line.push_back(best);
        }
        line.push_back(chin);
        // Cumulative arc length in the image plane (x, y only) along the contour.
        std::vector<double> arc(1, 0.0);
        for (size_t k = 1; k < line.size(); ++k) {
            const Vec3 d = m.vertices[line[k]] - m.vertices[line[k - 1]];
            arc.push_back(arc.back() + std::hypot(d.x, d.y));
        }
        // Eight samples at 0, 1/8, …, 7/8 of the arc, each taking the nearest contour vertex. The
        // chin itself becomes 13.17. Left indices are odd (1 to 15) and right indices even (2 to
        // 16).
        for (int k = 0; k < 8; ++k) {
            const double want = arc.back() * k / 8.0;
            size_t best = 0;
            for (size_t j = 1; j < line.size(); ++j)
                if (std::fabs(arc[j] - want) < std::fabs(arc[best] - want))
                    best = j;
            add(13, 1 + 2 * k + e, line[best]);
        }
    }
    add(13, 17, chin);
    add(2, 1, chin);
    add(12, 1, grid(eyeLowerRow, centreCol));
    // Pupils and the head's turning point are vertices of their own.
    m.pupilVertex[0] = int(m.vertices.size());
    m.vertices.push_back(Vec3(kEyeX, 0, HeadModel::kPupilFileOffset));
    m.pupilVertex[1] = int(m.vertices.size());
    m.vertices.push_back(Vec3(-kEyeX, 0, HeadModel::kPupilFileOffset));
    add(3, 5, m.pupilVertex[0]);
    add(3, 6, m.pupilVertex[1]);
    // The turning point's vertex index is the current size, since the vertex is pushed on the next
    // line.
    add(7, 1, int(m.vertices.size()));
    m.vertices.push_back(Vec3(0, -0.045, -0.085));
    params.resize(m.vertices.size());
    // The sort puts points in (group, index) order. poseVertices, and so the pose model's vertex
    // numbering, follow this order.
    std::sort(P.begin(), P.end(), [](const FeatureVertex& a, const FeatureVertex& b) {
        return a.group != b.group ? a.group < b.group : a.index < b.index;
    });
}

// Fills one displacement per vertex for every shape and action unit. The lid units are differences
// between two placeSkin results. All the others are smooth analytic fields, masked to the front of
// the face where needed.
void Builder::makeUnits()
{
    const size_t n = m.vertices.size();
    m.shapeUnits.assign(SHAPE_UNIT_COUNT, std::vector<Vec3>(n));
    m.actionUnits.assign(ACTION_UNIT_COUNT, std::vector<Vec3>(n));
    auto& S = m.shapeUnits;
    auto& A = m.actionUnits;
    const int earBegin = m.skinVertexCount;
    // Ear vertices lie between the skin and the pupils, because makeEar runs after makeSkin and
    // before mapPoints.
    const int earEnd = m.pupilVertex[0];
    const int p71 = m.vertexOf(7, 1);

    // Lid shapes: displacement between two lid states of the skin near the eyes.
    const LidState open[2];
    for (int v = 0; v < m.skinVertexCount; ++v) {
        const SkinParam& p = params[v];
        // Only band vertices within 16 mm of the eye line and over an eye (0 < u < 1) get lid
        // displacements; all others stay zero.
        if (p.pole || rows[p.row].kind != kBand || std::fabs(rows[p.row].y0) > 0.016)
            continue;
        for (int e = 0; e < 2; ++e) {
            const double u = eyeU(e, p.theta);
            if (u <= 0 || u >= 1)
                continue;
            // Both arrays default every eye to open and size 1, and only eye e is changed. Each
            // vertex therefore moves with its own eye alone.
            LidState shut[2], big[2];
            shut[e].closure = 1;
            big[e].size = 1.15;
            A[e == 0 ? AU_EYE_CLOSURE_LEFT : AU_EYE_CLOSURE_RIGHT][v] = placeSkin(p, shut) - m.vertices[v];
            S[SU_EYE_SIZE][v] = placeSkin(p, big) - m.vertices[v];
        }
    }
    (void)open;

    for (size_t v = 0; v < n; ++v) {
        // The turning point gets no displacement from any unit, so deform never moves it.
        if (int(v) == p71)
            continue;
        const Vec3 p = m.vertices[v];
        const bool ear = int(v) >= earBegin && int(v) < earEnd;
        const bool pupil = int(v) == m.pupilVertex[0] || int(v) == m.pupilVertex[1];
        const double ax = std::fabs(p.x), sx = p.x >= 0 ? 1.0 : -1.0;
        const double front = smoothstep(-0.06, -0.025, p.z);
        // Vertices without grid params take their mouth side from their height.
        const int mouthSide = ear || pupil ? (p.y > kMouthY ? 1 : -1) : params[v].mouthSide;
        // How far below the mouth line, 1 on the lower lip side.
        const double lat = ax <= kMouthHalf ? 1.0 : std::exp(-sq((ax - kMouthHalf) / 0.012));
        const double eps = 0.006 + 0.02 * (1 - lat);
        // Slit vertices are shifted 6 mm toward their own lip. At the mouth, a lower-copy vertex
        // on y = kMouthY gets dyEff = -0.006 = -eps, so the two copies of one position fall on
        // opposite ends of the blend. Shared slit vertices (mouthSide 0) stay at its middle.
        const double dyEff = (p.y - kMouthY) + mouthSide * 0.006 * lat;
        const double lowerSide = 1 - smoothstep(-eps, eps, dyEff);
        const double upperSide = smoothstep(-eps, eps, dyEff);
        const double mouthArea = gauss2(p.x, 0.03, p.y - kMouthY, 0.016) * front;
        const double eyeArea = gauss2(ax - kEyeX, 0.02, p.y, 0.02) * smoothstep(-0.05, -0.02, p.z);

        // Identity.
        S[SU_FACE_WIDTH][v] = Vec3(0.07 * p.x * (1 - 0.5 * smoothstep(0.03, 0.12, p.y)), 0, 0);
        // Only below the eye line. The stretch is 8% of y down to y ≈ -0.10 and blends into a
        // constant 8 mm drop below -0.20, so the neck moves rigidly.
        if (p.y < 0)
            S[SU_FACE_LENGTH][v] = Vec3(0, 0.08 * p.y * smoothstep(-0.20, -0.10, p.y) + 0.08 * -0.1 * (1 - smoothstep(-0.20, -0.10, p.y)), 0);
        S[SU_JAW_WIDTH][v] = Vec3(0.12 * p.x * smoothstep(-0.03, -0.09, p.y) * smoothstep(-0.16, -0.11, p.y), 0, 0);
        S[SU_CHIN_FORWARD][v] = Vec3(0, -0.002, 0.008) * (gauss2(p.x, 0.03, p.y + 0.102, 0.022) * front * lowerSide);
        S[SU_NOSE_LENGTH][v] = Vec3(0, -0.004, 0.004) * (gauss2(p.x, 0.014, p.y + 0.036, 0.018) * smoothstep(-0.01, 0.0, p.z));
        S[SU_NOSE_WIDTH][v] = Vec3(0.25 * p.x, 0, 0) * (gauss2(p.x, 0.02, p.y + 0.042, 0.012) * front);
        S[SU_NOSE_BRIDGE][v] = Vec3(0, 0, 0.004) * (gauss2(p.x, 0.01, p.y + 0.015, 0.02) * smoothstep(-0.01, 0.0, p.z));
        S[SU_EYE_SPACING][v] = Vec3(sx * 0.003, 0, 0) * (pupil ? 1.0 : eyeArea);
        S[SU_EYE_HEIGHT][v] = Vec3(0, 0.003, 0) * (pupil ? 1.0 : gauss2(ax - kEyeX, 0.025, p.y, 0.024) * front);
        S[SU_MOUTH_WIDTH][v] = Vec3(0.15 * p.x, 0, 0) * (gauss2(p.x, 0.03, p.y - kMouthY, 0.015) * front);
        S[SU_LIP_THICKNESS][v] =
            Vec3(0, 0.0018 * (upperSide - lowerSide), 0.0012) * (gauss2(p.x, 0.022, p.y - kMouthY, 0.010) * front);
        S[SU_BROW_HEIGHT][v] = Vec3(0, 0.004, 0) * (gauss2(ax - 0.035, 0.03, p.y - 0.024, 0.012) * front);
        S[SU_FOREHEAD_SLOPE][v] = Vec3(0, 0, -0.010) * (smoothstep(0.03, 0.09, p.y) * smoothstep(-0.08, -0.02, p.z));
        S[SU_CHEEKBONES][v] = Vec3(sx * 0.004, 0, 0.001) * gauss2(ax - 0.050, 0.016, p.y + 0.020, 0.016);
        if (ear) {
            const int e = p.x > 0 ? 0 : 1;
            // Scales the ear about its root by 12% per unit weight.
            S[SU_EAR_SIZE][v] = (p - earRoot[e]) * 0.12;
        }
        S[SU_HEAD_DEPTH][v] = Vec3(0, 0, -0.012) * smoothstep(-0.03, -0.13, p.z);

        // Expression.
        if (!pupil) {
            // The jaw is a small rotation of 0.2 radian per unit about an x axis through the
            // hinge. The cross product gives (0, -0.2 dz, 0.2 dy), so points in front of the hinge
            // drop. lowerSide limits it to the lower lip's side, and ears are excluded.
            const Vec3 hinge(0, -0.018, -0.078);
            const double jaw = lowerSide * smoothstep(-0.11, -0.075, p.z) * smoothstep(-0.17, -0.125, p.y) *
                               (ear ? 0.0 : 1.0);
            A[AU_JAW_DROP][v] = cross(Vec3(0.2, 0, 0), p - hinge) * jaw;
            A[AU_LIP_STRETCH][v] = Vec3(0.25 * p.x, 0, -0.002) * (gauss2(p.y - kMouthY, 0.012, 0, 1) * gauss2(p.x, 0.035, 0, 1) * front);
            const double corner = gauss2(ax - kMouthHalf, 0.013, p.y - kMouthY, 0.013) * front;
            A[AU_LIP_CORNER_RAISE][v] = Vec3(sx * 0.004, 0.006, -0.004) * corner +
                                        Vec3(0, 0.002, 0.001) * gauss2(ax - 0.04, 0.015, p.y + 0.035, 0.015) * front;
            A[AU_LIP_CORNER_DEPRESS][v] = Vec3(0, -0.005, 0) * corner;
            A[AU_UPPER_LIP_RAISE][v] = Vec3(0, 0.004, 0.001) * (upperSide * gauss2(p.x, 0.02, p.y - kMouthY, 0.012) * front);
            A[AU_LOWER_LIP_DEPRESS][v] = Vec3(0, -0.004, 0.001) * (lowerSide * gauss2(p.x, 0.02, p.y - kMouthY, 0.012) * front);
            A[AU_LIP_PUCKER][v] = Vec3(-0.35 * p.x, 0, 0.006) * mouthArea;
            A[AU_BROW_RAISE][v] = Vec3(0, 0.006, 0) * (gauss2(ax - 0.036, 0.03, p.y - 0.026, 0.016) * front);
            A[AU_BROW_LOWER][v] = Vec3(-sx * 0.003, -0.004, 0.001) * (gauss2(ax - 0.02, 0.015, p.y - 0.022, 0.012) * front);
        }
    }
}

// The order is fixed. Columns need no rows, but the skin needs both. The ears must follow the skin
// so their indices start at skinVertexCount. mapPoints uses the finished triangles and ear points
// and appends the pupils last. The cavity and units need the final vertex count.
void Builder::build()
{
    makeRows();
    makeCols();
    makeSkin();
    makeEar(0);
    makeEar(1);
    mapPoints();
    makeCavity();
    makeUnits();
    // Micrometre grid: the written file holds exactly these values.
    auto q = [](Vec3& v) {
        v.x = std::round(v.x * 1e6) / 1e6;
        v.y = std::round(v.y * 1e6) / 1e6;
        v.z = std::round(v.z * 1e6) / 1e6;
    };
    for (Vec3& v : m.vertices)
        q(v);
    for (auto* units : {&m.shapeUnits, &m.actionUnits})
        for (auto& u : *units)
            for (Vec3& d : u)
                q(d);
}

// Decimal text of a value on the micrometre grid, without trailing zeros.
void writeMicro(std::ostream& s, double value)
{
    // The sign is written separately so the whole and fractional parts are both non-negative. For
    // example, -0.0325 gives n = 32500, so "-0", then "032500" trimmed to ".0325". frac is below
    // 10^6, so six digits plus the terminator fit in buf.
    long long n = std::llround(value * 1e6);
    if (n < 0) {
        s << '-';
        n = -n;
    }
    s << n / 1000000;
    long long frac = n % 1000000;
    if (frac) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%06lld", frac);
        std::string f(buf);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        s << '.' << f;
    }
}

void writeVec(std::ostream& s, const Vec3& v)
{
    writeMicro(s, v.x);
    s << ' ';
    writeMicro(s, v.y);
    s << ' ';
    writeMicro(s, v.z);
}

// Uses the same rounding as writeMicro, so any entry that would print as 0 0 0 is left out of the
// file.
bool nonZero(const Vec3& d) { return std::llround(d.x * 1e6) || std::llround(d.y * 1e6) || std::llround(d.z * 1e6); }

// Units restricted to some vertices (new index = position in verts).
void writeUnits(std::ostream& s, const char* header, const std::vector<std::vector<Vec3>>& units,
                const std::vector<int>& which, const std::vector<int>& verts, const char* (*name)(int))
{
    // Writes the header and the unit count. Each unit then gets a "# id name" line, its non-zero
    // entry count (found in a first pass so it can come first), and lines of "k dx dy dz", where k
    // is the position in verts.
    s << header << '\n' << which.size() << '\n';
    for (int u : which) {
        size_t count = 0;
        for (int v : verts)
            count += nonZero(units[size_t(u)][size_t(v)]) ? 1 : 0;
        s << "# " << u << ' ' << name(u) << '\n' << count << '\n';
        for (size_t k = 0; k < verts.size(); ++k) {
            const Vec3& d = units[size_t(u)][size_t(verts[k])];
            if (nonZero(d)) {
                s << k << ' ';
                writeVec(s, d);
                s << '\n';
            }
        }
    }
}

std::vector<int> iota(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        v[size_t(k)] = k;
    return v;
}

}  // namespace

const char* shapeUnitName(int su)
{
    static const char* const names[SHAPE_UNIT_COUNT] = {
        "face_width", "face_length", "jaw_width",      "chin_forward", "nose_length", "nose_width",
        "nose_bridge", "eye_spacing", "eye_size",      "eye_height",   "mouth_width", "lip_thickness",
        "brow_height", "forehead_slope", "cheekbones", "ear_size",     "head_depth"};
    // Out-of-range ids get an empty name.
    return su >= 0 && su < SHAPE_UNIT_COUNT ? names[su] : "";
}

const char* actionUnitName(int au)
{
    static const char* const names[ACTION_UNIT_COUNT] = {
        "jaw_drop",          "lip_stretch", "lip_corner_raise", "lip_corner_depress",
        "upper_lip_raise",   "lower_lip_depress", "lip_pucker", "brow_raise",
        "brow_lower",        "eye_closure_left",  "eye_closure_right"};
    return au >= 0 && au < ACTION_UNIT_COUNT ? names[au] : "";
}

// Linear search returning the first match, or -1 when there is no such point.
int HeadModel::vertexOf(int group, int index) const
{
    for (const FeatureVertex& f : points)
        if (f.group == group && f.index == index)
            return f.vertex;
    return -1;
}

// The result is the base vertices plus each shape unit times its weight, plus each action unit
// times its weight. A null array skips that kind of unit, and zero weights are skipped. A non-null
// array must hold one weight per unit of its kind.
void HeadModel::deform(const double* su, const double* au, std::vector<Vec3>& out) const
{
    out = vertices;
    if (su)
        for (size_t u = 0; u < shapeUnits.size(); ++u)
            if (su[u] != 0)
                for (size_t v = 0; v < out.size(); ++v)
                    out[v] += shapeUnits[u][v] * su[u];
    if (au)
        for (size_t u = 0; u < actionUnits.size(); ++u)
            if (au[u] != 0)
                for (size_t v = 0; v < out.size(); ++v)
                    out[v] += actionUnits[u][v] * au[u];
}

namespace {

// verts picks and orders the written vertices. tris must already use positions in verts. Pupils
// are written with the offset removed, which puts them at z = 0 in the file.
std::string modelText(const HeadModel& m, const std::vector<int>& verts, const std::vector<std::array<int, 3>>& tris,
                      const std::vector<int>& su, const std::vector<int>& au, const char* what)
{
    std::ostringstream s;
    s << "# Kelvane synthetic head (" << what << "); metres, x to the subject's left, y up, z forward\n";
    s << "VERTEX LIST\n" << verts.size() << '\n';
    for (int v : verts) {
        Vec3 p = m.vertices[size_t(v)];
        if (v == m.pupilVertex[0] || v == m.pupilVertex[1])
            p.z -= HeadModel::kPupilFileOffset;
        writeVec(s, p);
        s << '\n';
    }
    s << "FACE LIST\n" << tris.size() << '\n';
    for (const auto& t : tris)
        s << t[0] << ' ' << t[1] << ' ' << t[2] << '\n';
    writeUnits(s, "ANIMATION UNITS LIST", m.actionUnits, au, verts, actionUnitName);
    writeUnits(s, "SHAPE UNITS LIST", m.shapeUnits, su, verts, shapeUnitName);
    return s.str();
}

std::string pointText(const HeadModel& m, const std::string& path, const std::vector<int>& newIndex)
{
    std::ostringstream s;
    s << "# Kelvane synthetic head: feature points and their model vertices (surface 0)\n";
    // The path written here is the model file the point file refers to.
    s << "1.0 " << path << " 0 0 0 0 0 0\n";
    for (const FeatureVertex& f : m.points) {
        Vec3 p = m.vertices[size_t(f.vertex)];
        if (f.vertex == m.pupilVertex[0] || f.vertex == m.pupilVertex[1])
            p.z -= HeadModel::kPupilFileOffset;
        s << "    " << f.group << '.' << f.index << ' ';
        writeVec(s, p);
        // "0.n" names surface 0 and vertex n in the numbering newIndex gives the written model.
        s << " 0." << newIndex[size_t(f.vertex)] << '\n';
    }
    return s.str();
}

// Feature-point vertices in point order, each once.
std::vector<int> poseVertices(const HeadModel& m)
{
    // Vertices are listed in order of first appearance in the sorted point list. The find makes
    // this quadratic, which is fine for a few dozen points.
    std::vector<int> verts;
    for (const FeatureVertex& f : m.points)
        if (std::find(verts.begin(), verts.end(), f.vertex) == verts.end())
            verts.push_back(f.vertex);
    return verts;
}

}  // namespace

std::string HeadModel::modelFileText() const
{
    // The full model keeps every vertex, including the pupils and the turning point, which belong
    // to no triangle.
    return modelText(*this, iota(int(vertices.size())), triangles, iota(SHAPE_UNIT_COUNT), iota(ACTION_UNIT_COUNT),
                     "skin, ears, pupil vertices");
}

std::string HeadModel::featurePointFileText(const std::string& path) const
{
    return pointText(*this, path, iota(int(vertices.size())));
}

const std::vector<int>& HeadModel::poseShapeUnits()
{
    static const std::vector<int> u = {SU_FACE_WIDTH, SU_FACE_LENGTH, SU_JAW_WIDTH, SU_NOSE_LENGTH, SU_EYE_SPACING};
    return u;
}

const std::vector<int>& HeadModel::poseActionUnits()
{
    static const std::vector<int> u = {AU_JAW_DROP, AU_LIP_STRETCH, AU_LIP_CORNER_RAISE, AU_LIP_CORNER_DEPRESS,
                                       AU_BROW_RAISE};
    return u;
}

std::string HeadModel::poseModelFileText() const
{
    const std::vector<int> verts = poseVertices(*this);
    // Gives a vertex's position in verts. It is only called for feature vertices, so it always
    // finds one.
    auto at = [&](int v) { return int(std::find(verts.begin(), verts.end(), v) - verts.begin()); };
    // One triangle (the pupils and the nose tip), wound into the head.
    std::array<int, 3> t = {at(pupilVertex[0]), at(pupilVertex[1]), at(vertexOf(9, 3))};
    const Vec3 a = vertices[size_t(pupilVertex[0])], b = vertices[size_t(pupilVertex[1])],
               c = vertices[size_t(vertexOf(9, 3))];
    // The triangle is wound so its cross product faces the axis point (0, 0, -0.085), the same
    // inward sense as the skin.
    if (dot(cross(b - a, c - a), (a + b + c) * (1.0 / 3) - Vec3(0, 0, -0.085)) > 0)
        std::swap(t[1], t[2]);
    return modelText(*this, verts, {t}, poseShapeUnits(), poseActionUnits(), "pose model: feature-point vertices");
}

std::string HeadModel::poseFeaturePointFileText(const std::string& path) const
{
    const std::vector<int> verts = poseVertices(*this);
    // Only feature vertices get a position here; all others stay -1, which pointText never reads.
    std::vector<int> index(vertices.size(), -1);
    for (size_t k = 0; k < verts.size(); ++k)
        index[size_t(verts[k])] = int(k);
    return pointText(*this, path, index);
}

const HeadModel& headModel()
{
    // The model is built once, on the first call (C++11 makes this initialisation thread-safe).
    // Every later call returns the same object.
    static const HeadModel model = [] {
        Builder b;
        b.build();
        return b.m;
    }();
    return model;
}

}  // namespace faceworld
