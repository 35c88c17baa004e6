// Sampling of looks, poses, expressions, lights, backgrounds and camera
// effects; and sequences that move smoothly through them.

#include "FaceWorld/World.h"

#include "FaceWorld/Renderer.h"

#include <algorithm>
#include <cmath>

namespace faceworld {

namespace {

const double kPi = 3.14159265358979323846;
const double kDeg = kPi / 180.0;
const double kHeadWidth = 0.15;  // metres, ear to ear

Vec3 logMix(const Vec3& a, const Vec3& b, double t)
{
    return Vec3(std::exp(mix(std::log(a.x), std::log(b.x), t)), std::exp(mix(std::log(a.y), std::log(b.y), t)),
                std::exp(mix(std::log(a.z), std::log(b.z), t)));
}

// Scales each channel independently by its own factor drawn from 1 - amount to 1 + amount, so
// colours keep roughly their proportions without being exact copies.
Vec3 jitter(Rng& r, const Vec3& c, double amount)
{
    return Vec3(c.x * (1 + r.uniform(-amount, amount)), c.y * (1 + r.uniform(-amount, amount)),
                c.z * (1 + r.uniform(-amount, amount)));
}

// Focal length in pixels, taken against the shorter image side. Example: 640x480 with focal 1
// gives 0.5 * 480 = 240.
double fpx(const WorldOptions& o) { return o.focal * 0.5 * std::min(o.width, o.height); }

// Puts a face of the given head width (pixels) with its eyes at image
// position (u, v).
void place(FaceState& s, const WorldOptions& o, double widthPx, double u, double v)
{
    // Pinhole relation: a head kHeadWidth metres wide appears widthPx pixels wide at this depth.
    // Example: fpx 240 and widthPx 120 give z = 240 * 0.15 / 120 = 0.3 m.
    const double z = fpx(o) * kHeadWidth / widthPx;
    s.translation[2] = z;
    // Back-projects the pixel offset from the image centre at depth z; a point left of or above
    // the centre gets positive x or y, and u = width/2 gives x = 0.
    s.translation[0] = (0.5 * o.width - u) * z / fpx(o);
    s.translation[1] = (0.5 * o.height - v) * z / fpx(o);
}

void randomPose(Rng& r, FaceState& s, const WorldOptions& o)
{
    double yaw;
    // Half of the draws keep yaw within 30 degrees (or maxYaw if smaller), so near-frontal faces
    // come up more often than a single uniform range over maxYaw would give.
    if (r.chance(0.5))
        yaw = r.uniform(-std::min(30.0, o.maxYaw), std::min(30.0, o.maxYaw));
    else
        yaw = r.uniform(-o.maxYaw, o.maxYaw);
    const double pitch = r.clippedNormal(12.0, 3.0);
    const double roll = r.clippedNormal(10.0, 3.0);
    // Pitch and roll are clamped to their limits in degrees before conversion to radians.
    s.rotation[0] = std::max(-o.maxPitch, std::min(o.maxPitch, pitch)) * kDeg;
    // Yaw is offset by pi; moverAt builds rotation[1] the same way, so a zero yaw means the same
    // head direction in still scenes and in sequences.
    s.rotation[1] = kPi + yaw * kDeg;
    s.rotation[2] = std::max(-o.maxRoll, std::min(o.maxRoll, roll)) * kDeg;
}

Occluder randomOccluder(Rng& r, const Scene& scene, const Face& face)
{
    Occluder oc;
    const double roll = r.uniform();
    // Kind split: 60% hand, 20% ellipse, 20% bar.
    oc.kind = roll < 0.6 ? OCCLUDER_HAND : roll < 0.8 ? OCCLUDER_ELLIPSE : OCCLUDER_BAR;
    // Over a random feature point, a little in front of the face.
    const FaceLabel lab = projectFace(scene, face);
    // range is inclusive at both ends, as its use with the four paints and six irises shows, so
    // any projected point can be chosen.
    const PointLabel& p = lab.points[size_t(r.range(0, int(lab.points.size()) - 1))];
    // The occluder sits 4 to 12 cm nearer the camera than the face.
    const double z = face.state.translation[2] - r.uniform(0.04, 0.12);
    // Same focal length in pixels as fpx, but taken from the scene, so the projected point is
    // back-projected at the occluder's own depth.
    const double f = scene.focal * 0.5 * std::min(scene.width, scene.height);
    // Up to 3 cm of sideways scatter; hands are also lowered by 4 cm below the chosen point.
    oc.centre = Vec3((0.5 * scene.width - p.x) * z / f + r.uniform(-0.03, 0.03),
                     (0.5 * scene.height - p.y) * z / f + r.uniform(-0.03, 0.03) - (oc.kind == OCCLUDER_HAND ? 0.04 : 0), z);
    oc.size = oc.kind == OCCLUDER_HAND ? r.uniform(0.075, 0.1) : r.uniform(0.03, 0.08);
    // One occluder in five is also turned half a revolution.
    oc.angle = r.uniform(-0.8, 0.8) + (r.chance(0.2) ? kPi : 0);
    oc.tilt = r.uniform(-0.5, 0.5);
    // Hands take the wearer's skin colour with 12% jitter per channel; other shapes get an
    // arbitrary colour.
    oc.colour = oc.kind == OCCLUDER_HAND ? jitter(r, face.look.skin, 0.12)
                                         : Vec3(r.uniform(0.02, 0.8), r.uniform(0.02, 0.8), r.uniform(0.02, 0.8));
    return oc;
}

}  // namespace

Appearance randomAppearance(Rng& r)
{
    Appearance a;
    // Skin from very light to very dark (linear albedo), with hue variation.
    static const Vec3 tones[] = {{0.62, 0.42, 0.34}, {0.52, 0.33, 0.24}, {0.40, 0.24, 0.15},
                                 {0.24, 0.13, 0.08}, {0.12, 0.06, 0.04}, {0.06, 0.032, 0.022}};
    // t spans the five gaps between the six tones; k is capped at 4 so k + 1 stays inside the
    // table, and t = 5 lands exactly on the last tone.
    const double t = r.uniform(0, 5);
    const int k = std::min(4, int(t));
    // Brightness and hue vary; green and blue never exceed what red allows.
    a.skin = logMix(tones[k], tones[k + 1], t - k) * r.uniform(0.9, 1.1);
    const double yellow = r.uniform(-1, 1);
    // A positive yellow raises green by up to 6% and lowers blue by up to 8%; a negative one does
    // the reverse. Red is left as it is.
    a.skin = Vec3(a.skin.x, a.skin.y * (1 + 0.06 * yellow), a.skin.z * (1 - 0.08 * yellow) * r.uniform(0.95, 1.03));
    a.skinNoise = r.uniform(0.03, 0.16);
    a.redness = r.uniform(0.0, 0.6);
    // Lips: darker and redder than the skin, sometimes painted.
    a.lip = Vec3(a.skin.x * r.uniform(0.65, 0.9), a.skin.y * r.uniform(0.35, 0.55), a.skin.z * r.uniform(0.4, 0.6));
    if (r.chance(0.15)) {
        static const Vec3 paints[] = {{0.45, 0.03, 0.05}, {0.55, 0.12, 0.2}, {0.25, 0.06, 0.05}, {0.6, 0.2, 0.22}};
        // Painted lips replace the natural colour outright in 15% of draws.
        a.lip = jitter(r, paints[r.range(0, 3)], 0.15);
    }
    // Hair.
    static const Vec3 hairs[] = {{0.015, 0.012, 0.010}, {0.05, 0.03, 0.02}, {0.14, 0.07, 0.03},
                                 {0.45, 0.30, 0.13},    {0.30, 0.08, 0.03}, {0.35, 0.34, 0.33},
                                 {0.7, 0.68, 0.65}};
    const double hp = r.uniform();
    // Cumulative thresholds give shade probabilities of 35%, 20%, 17%, 10%, 6%, 8% and 4% for
    // entries 0 to 6. hk is kept because the brow colour depends on it.
    const int hk = hp < 0.35 ? 0 : hp < 0.55 ? 1 : hp < 0.72 ? 2 : hp < 0.82 ? 3 : hp < 0.88 ? 4 : hp < 0.96 ? 5 : 6;
    a.hair = jitter(r, hairs[hk], 0.2);
    // In 3% of draws an arbitrary colour replaces the chosen shade.
    if (r.chance(0.03))
        a.hair = Vec3(r.uniform(0.05, 0.6), r.uniform(0.02, 0.4), r.uniform(0.05, 0.6));
    const double sp = r.uniform();
    a.hairStyle = sp < 0.12 ? HAIR_BALD : sp < 0.5 ? HAIR_SHORT : sp < 0.75 ? HAIR_MEDIUM : HAIR_LONG;
    a.hairline = r.clippedNormal(0.006, 2.0) + (r.chance(0.2) ? r.uniform(0.0, 0.02) : 0.0);
    a.hairVolume = r.uniform(0.7, 1.5);
    // Brows of shades 5 and 6 are 0.7 of the hair colour and shade 3 is 0.6; all others vary from
    // 0.6 to 1.0.
    a.brow = hk >= 5 ? a.hair * 0.7 : (hk == 3 ? a.hair * 0.6 : a.hair * r.uniform(0.6, 1.0));
    if (r.chance(0.1))
        a.brow = a.skin * 0.4;
    a.browThickness = r.uniform(0.6, 1.4);
    a.browDensity = r.uniform(0.5, 1.0);
    const double bp = r.uniform();
    // Beard split: 65% none, 20% stubble, 15% full.
    a.beard = bp < 0.65 ? BEARD_NONE : bp < 0.85 ? BEARD_STUBBLE : BEARD_FULL;
    static const Vec3 irises[] = {{0.05, 0.025, 0.012}, {0.12, 0.06, 0.02}, {0.18, 0.13, 0.05},
                                  {0.10, 0.17, 0.07},   {0.10, 0.18, 0.32}, {0.18, 0.2, 0.23}};
    a.iris = jitter(r, irises[r.range(0, 5)], 0.2);
    a.irisRadius = r.uniform(0.0056, 0.0064);
    a.pupilRadius = r.uniform(0.0012, 0.0032);
    if (r.chance(0.15)) {
        a.eyeShadow = r.uniform(0.2, 0.6);
        a.eyeShadowColour = Vec3(r.uniform(0.02, 0.4), r.uniform(0.02, 0.3), r.uniform(0.02, 0.4));
    }
    a.glasses = r.chance(0.2);
    // 60% of frames are near-black, 0.01 to 0.06 per channel; the rest are coloured. Frame and
    // lens values are drawn even when glasses is false, so the number of draws stays the same
    // either way.
    a.frame = r.chance(0.6) ? Vec3(0.02, 0.02, 0.02) * r.uniform(0.5, 3) : Vec3(r.uniform(0.02, 0.6), r.uniform(0.02, 0.5), r.uniform(0.02, 0.5));
    a.lensWidth = r.uniform(0.021, 0.028);
    a.lensHeight = r.uniform(0.014, 0.021);
    a.lensSquareness = r.uniform(2.0, 5.0);
    a.lensTint = Vec3(r.uniform(0.3, 0.9), r.uniform(0.3, 0.9), r.uniform(0.3, 0.9));
    // 15% of lenses are strongly tinted; the rest are nearly clear.
    a.lensAlpha = r.chance(0.15) ? r.uniform(0.5, 0.85) : r.uniform(0.05, 0.2);
    a.clothing = Vec3(r.uniform(0.01, 0.7), r.uniform(0.01, 0.7), r.uniform(0.01, 0.7));
    a.torso = r.chance(0.85);
    // Zero to four moles, both ends included.
    const int moles = r.range(0, 4);
    for (int k = 0; k < moles; ++k) {
        Mole m;
        // Drawn on the face plane first; z is then taken from the head.
        m.position = Vec3(r.uniform(-0.06, 0.06), r.uniform(-0.1, 0.05), 0);
        // Onto the skin: the nearest front vertex of the neutral head.
        const HeadModel& h = headModel();
        double best = 1e9;
        // Every third skin vertex is checked, and vertices behind z = -0.04 are skipped, so the
        // mole lands on the front of the head. The match uses x and y only. If no vertex
        // qualifies, z stays 0.
        for (int v = 0; v < h.skinVertexCount; v += 3) {
            const Vec3& p = h.vertices[v];
            if (p.z < -0.04)
                continue;
            const double d = (p.x - m.position.x) * (p.x - m.position.x) + (p.y - m.position.y) * (p.y - m.position.y);
            if (d < best) {
                best = d;
                m.position.z = p.z;
            }
        }
        m.radius = r.uniform(0.0008, 0.0025);
        m.darkness = r.uniform(0.2, 0.6);
        a.moles.push_back(m);
    }
    // Drawn last, so the texture seed depends on every earlier draw.
    a.textureSeed = r.next();
    return a;
}

void randomIdentity(Rng& r, FaceState& s, double spread)
{
    // Every identity coefficient is replaced by a clipped normal draw.
    for (double& v : s.su)
        v = r.clippedNormal(spread, 3.0);
}

void randomExpression(Rng& r, FaceState& s)
{
    // All action units are cleared first, so none carry over from the state passed in.
    for (double& v : s.au)
        v = 0;
    if (r.chance(0.45))
        s.au[AU_JAW_DROP] = r.chance(0.5) ? r.uniform(0.0, 0.3) : r.uniform(0.3, 1.3);
    if (r.chance(0.3))
        s.au[AU_LIP_STRETCH] = r.uniform(-0.3, 1.0);
    // Raising and lowering the lip corners never happen together; a depression needs the raise to
    // fail first, so it occurs in about 0.65 * 0.15, roughly 10%, of draws.
    if (r.chance(0.35))
        s.au[AU_LIP_CORNER_RAISE] = r.uniform(0.0, 1.2);
    else if (r.chance(0.15))
        s.au[AU_LIP_CORNER_DEPRESS] = r.uniform(0.0, 1.0);
    if (r.chance(0.2))
        s.au[AU_UPPER_LIP_RAISE] = r.uniform(0.0, 1.0);
    if (r.chance(0.2))
        s.au[AU_LOWER_LIP_DEPRESS] = r.uniform(0.0, 1.0);
    if (r.chance(0.12))
        s.au[AU_LIP_PUCKER] = r.uniform(0.0, 1.0);
    // Same pattern for the brows: lowering comes up in about 0.7 * 0.2 = 14% of draws and only
    // when no raise was drawn.
    if (r.chance(0.3))
        s.au[AU_BROW_RAISE] = r.uniform(0.0, 1.2);
    else if (r.chance(0.2))
        s.au[AU_BROW_LOWER] = r.uniform(0.0, 1.0);
    // Eye split: 10% both nearly shut, 10% both half shut, 4% one eye shut, and 76% both open,
    // where a negative value is allowed.
    const double ep = r.uniform();
    if (ep < 0.1) {
        s.au[AU_EYE_CLOSURE_LEFT] = s.au[AU_EYE_CLOSURE_RIGHT] = r.uniform(0.85, 1.0);
    } else if (ep < 0.2) {
        const double c = r.uniform(0.3, 0.85);
        s.au[AU_EYE_CLOSURE_LEFT] = c + r.uniform(-0.05, 0.05);
        s.au[AU_EYE_CLOSURE_RIGHT] = c + r.uniform(-0.05, 0.05);
    } else if (ep < 0.24) {
        // A random side picks which single eye closes.
        s.au[r.chance(0.5) ? AU_EYE_CLOSURE_LEFT : AU_EYE_CLOSURE_RIGHT] = r.uniform(0.9, 1.0);
    } else {
        const double c = r.uniform(-0.15, 0.25);
        s.au[AU_EYE_CLOSURE_LEFT] = c + r.uniform(-0.04, 0.04);
        s.au[AU_EYE_CLOSURE_RIGHT] = c + r.uniform(-0.04, 0.04);
    }
    s.gaze[0] = r.clippedNormal(0.15, 2.5);
    s.gaze[1] = r.clippedNormal(0.25, 2.4);
}

Light randomLight(Rng& r)
{
    Light l;
    // z is always negative, and y leans positive, from -0.4 to 1.0; the vector is normalized after
    // the random draw.
    l.direction = normalize(Vec3(r.uniform(-1, 1), r.uniform(-0.4, 1.0), -r.uniform(0.15, 1.0)));
    const double warm = r.uniform(-1, 1), power = r.uniform(0.55, 1.35);
    // A positive warm tints toward red and away from blue; power scales all three channels
    // together.
    l.colour = Vec3(1 + 0.12 * warm, 1.0, 1 - 0.15 * warm) * power;
    const double amb = r.uniform(0.08, 0.45);
    // Ambient is near grey, with red and blue varying by about 10%.
    l.ambient = Vec3(amb * r.uniform(0.9, 1.1), amb, amb * r.uniform(0.9, 1.15));
    l.specular = r.uniform(0.05, 0.45);
    return l;
}

CameraEffects randomEffects(Rng& r, const WorldOptions& o)
{
    CameraEffects e;
    // The noise seed is drawn before the early return, so it is set even when effects are off.
    e.noiseSeed = r.next();
    if (!o.effects)
        return e;
    if (r.chance(0.4))
        e.blurSigma = r.uniform(0.3, 1.8);
    if (r.chance(0.12)) {
        e.motionLength = r.uniform(2, 8);
        e.motionAngle = r.uniform(0, kPi);
    }
    if (r.chance(0.7))
        e.noiseSigma = r.uniform(0.5, 9);
    // The exponent keeps gamma above zero, from about 0.74 to 1.35.
    e.gamma = std::exp(r.uniform(-0.3, 0.3));
    e.contrast = r.uniform(0.7, 1.25);
    e.brightness = r.uniform(-25, 25);
    e.colourBalance = Vec3(r.uniform(0.92, 1.08), r.uniform(0.95, 1.05), r.uniform(0.92, 1.08));
    if (r.chance(0.4))
        e.jpegQuality = r.range(25, 90);
    e.grey = r.chance(o.greyChance);
    return e;
}

Scene randomScene(uint64_t seed, uint64_t index, const WorldOptions& o)
{
    // Seeding from seed and index makes each scene reproducible by itself, without generating the
    // earlier ones.
    Rng r(mixSeed(seed, index, 0x5CE7E));
    Scene scene;
    scene.width = o.width;
    scene.height = o.height;
    scene.focal = o.focal;
    scene.supersample = o.supersample;
    const int faces = r.chance(o.secondFaceChance) ? 2 : 1;
    double width = 0.0, u = 0.0, v = 0.0;
    for (int k = 0; k < faces; ++k) {
        Face f;
        f.look = randomAppearance(r);
        randomIdentity(r, f.state, o.identitySpread);
        randomExpression(r, f.state);
        randomPose(r, f.state, o);
        // Head width is log-uniform between the limits, so small and large faces get equal weight
        // per factor of size. A second face is made 0.7 as wide, which places it farther away.
        const double w = std::exp(r.uniform(std::log(o.minFaceWidth), std::log(o.maxFaceWidth))) * (k ? 0.7 : 1.0);
        place(f.state, o, w, r.uniform(0.1, 0.9) * o.width, r.uniform(0.12, 0.85) * o.height);
        scene.faces.push_back(f);
        if (k == 0) {
            const double z = f.state.translation[2];
            width = w;
            // Inverting place gives back the pixel position drawn for the first face; the covering
            // head uses it as its anchor.
            u = 0.5 * o.width - f.state.translation[0] * fpx(o) / z;
            v = 0.5 * o.height - f.state.translation[1] * fpx(o) / z;
        }
    }
    // The covering face draws from its own stream, so turning coveringFaceChance on or off leaves
    // every draw from r unchanged.
    Rng c(mixSeed(seed, index, 0xC0FE4));
    // Only single-face scenes get a covering head.
    const bool covering = faces == 1 && o.coveringFaceChance > 0.0 && c.chance(o.coveringFaceChance);
    if (covering) {
        // A nearer (wider) head beside the face, from covering most of it to
        // touching its edge.
        Face f;
        f.look = randomAppearance(c);
        randomIdentity(c, f.state, o.identitySpread);
        randomExpression(c, f.state);
        randomPose(c, f.state, o);
        const double side = c.chance(0.5) ? 1.0 : -1.0;
        // A width factor above 1 puts this head nearer than the first. It is shifted 0.4 to 1.1
        // face widths to one side, plus up to 15% vertically.
        place(f.state, o, width * c.uniform(1.05, 1.35), u + side * width * c.uniform(0.4, 1.1),
              v + width * c.uniform(-0.15, 0.15));
        scene.faces.push_back(f);
    }
    // The nearer face is drawn with its labels first.
    std::sort(scene.faces.begin(), scene.faces.end(),
              [](const Face& a, const Face& b) { return a.state.translation[2] < b.state.translation[2]; });
    if (r.chance(o.occluderChance)) {
        // Drawn whatever happens to it, so that the rest of the scene stays.
        const Occluder occluder = randomOccluder(r, scene, scene.faces[0]);
        if (!covering)
            scene.occluders.push_back(occluder);
    }
    scene.light = randomLight(r);
    // Background kind is inclusive at both ends, so every kind can be chosen.
    scene.background.kind = r.range(0, BG_KIND_COUNT - 1);
    scene.background.seed = r.next();
    scene.effects = randomEffects(r, o);
    return scene;
}

namespace {

// Smooth random signal: a sum of a few sinusoids.
struct Wave {
    double amp[3], freq[3], phase[3];
    void init(Rng& r, double amplitude, double minHz, double maxHz)
    {
        for (int k = 0; k < 3; ++k) {
            // Later harmonics are weaker, 1/(k+1), so the sum stays within about 1.83 times
            // amplitude.
            amp[k] = amplitude * r.uniform(0.3, 1.0) / (k + 1);
            // Frequencies are in cycles per second, since at() is called with time in seconds;
            // harmonic k is k + 1 times a base drawn from the range.
            freq[k] = r.uniform(minHz, maxHz) * (k + 1);
            phase[k] = r.uniform(0, 2 * kPi);
        }
    }
    double at(double t) const
    {
        double v = 0;
        for (int k = 0; k < 3; ++k)
            v += amp[k] * std::sin(2 * kPi * freq[k] * t + phase[k]);
        return v;
    }
};

// Holds a face and everything needed to evaluate it at any time: waves for head motion, and timed
// events (expression targets, blinks, saccades, glances) drawn once for the whole duration. Times
// are in seconds; exprTimes and exprTargets run in parallel, as do saccadeTimes and
// saccadeTargets.
struct Mover {
    Face face;
    Wave yaw, pitch, roll, x, y, z;
    // Turns are in degrees, baseU and baseV are pixel positions, and widthPx is the head width in
    // pixels.
    double baseYaw = 0, basePitch = 0, baseRoll = 0, baseU = 0, baseV = 0, widthPx = 0;
    std::vector<double> exprTimes;
    std::vector<FaceState> exprTargets;
    std::vector<double> blinkTimes;
    std::vector<double> saccadeTimes;
    std::vector<std::pair<double, double>> saccadeTargets;
    std::vector<std::pair<double, double>> glances;  // mirror checks: start time, yaw (degrees)
};

double blinkAt(const std::vector<double>& times, double t)
{
    double c = 0;
    for (double b : times) {
        const double d = t - b;
        if (d < 0 || d > 0.35)
            continue;
        // Each blink closes linearly over 0.08 s and opens over 0.27 s; overlapping blinks take
        // the larger value. Example: d = 0.04 gives 0.5, and d = 0.215 gives 1 - 0.135 / 0.27 =
        // 0.5.
        c = std::max(c, d < 0.08 ? d / 0.08 : 1.0 - (d - 0.08) / 0.27);
    }
    return clamp01(c);
}

Mover makeMover(Rng& r, const SequenceOptions& so, const WorldOptions& o, bool main, double duration)
{
    Mover m;
    m.face.look = randomAppearance(r);
    randomIdentity(r, m.face.state, o.identitySpread);
    const bool driver = so.preset == SEQUENCE_DRIVER;
    // Amplitudes of the slow head motion: degrees for the turns, metres for
    // the sway; a driver keeps still and looks ahead.
    struct Motion {
        double yaw, pitch, roll, x, y, z;
    };
    const Motion wild{30, 10, 8, 0.05, 0.03, 0.08}, calm{6, 4, 3, 0.012, 0.008, 0.03};
    const Motion& mo = driver ? calm : wild;
    // A driver is centred, slightly low in the frame, with small base turns and a torso always
    // shown. The main face is 190 to 240 px wide and a second face 70 to 110 px.
    if (driver) {
        m.face.look.torso = true;
        m.baseYaw = r.uniform(-8, 8);
        m.basePitch = r.uniform(-10, 4);
        m.baseRoll = r.uniform(-4, 4);
        m.widthPx = main ? r.uniform(190, 240) : r.uniform(70, 110);
        m.baseU = r.uniform(0.42, 0.58) * o.width;
        m.baseV = r.uniform(0.38, 0.48) * o.height;
    } else {
        m.baseYaw = r.uniform(-0.6, 0.6) * o.maxYaw;
        m.basePitch = r.uniform(-12, 12);
        m.baseRoll = r.uniform(-10, 10);
        // Sequences use at least 60 px faces; a second face is 0.6 as wide.
        m.widthPx = std::exp(r.uniform(std::log(std::max(o.minFaceWidth, 60.0)), std::log(o.maxFaceWidth))) * (main ? 1 : 0.6);
        m.baseU = r.uniform(0.25, 0.75) * o.width;
        m.baseV = r.uniform(0.3, 0.65) * o.height;
    }
    const double fast = driver ? 0.25 : 0.35;
    m.yaw.init(r, mo.yaw, 0.05, fast);
    m.pitch.init(r, mo.pitch, 0.05, driver ? 0.3 : 0.35);
    m.roll.init(r, mo.roll, 0.05, driver ? 0.2 : 0.3);
    m.x.init(r, mo.x, driver ? 0.05 : 0.03, 0.3);
    m.y.init(r, mo.y, driver ? 0.05 : 0.03, 0.3);
    m.z.init(r, mo.z, 0.03, driver ? 0.1 : 0.15);
    if (driver)
        for (double t = r.uniform(0.8, 1.8); t < duration; t += r.uniform(1.8, 3.5))
            m.glances.push_back({t, (r.chance(0.5) ? 1 : -1) * r.uniform(30, 55)});
    // The first target is at t = 0. Since duration is at least 1 s, exprTimes always has an entry
    // at 0, which moverAt needs when it indexes exprTargets.
    for (double t = 0; t < duration; t += r.uniform(0.6, 2.5)) {
        FaceState s = m.face.state;
        randomExpression(r, s);
        // Blinks are added on top; targets keep the eyes open mostly.
        s.au[AU_EYE_CLOSURE_LEFT] = std::min(s.au[AU_EYE_CLOSURE_LEFT], 0.3);
        s.au[AU_EYE_CLOSURE_RIGHT] = std::min(s.au[AU_EYE_CLOSURE_RIGHT], 0.3);
        if (driver) {
            s.au[AU_JAW_DROP] *= 0.5;
            s.gaze[0] *= 0.5;
            s.gaze[1] *= 0.5;
        }
        m.exprTimes.push_back(t);
        m.exprTargets.push_back(s);
    }
    // One blink every 1.5 to 5 s.
    for (double t = r.uniform(0.2, 2.0); t < duration; t += r.uniform(1.5, 5.0))
        m.blinkTimes.push_back(t);
    // Saccades come every 0.3 to 1.6 s, each with its own gaze target.
    for (double t = r.uniform(0.1, 1.0); t < duration; t += r.uniform(0.3, 1.6)) {
        m.saccadeTimes.push_back(t);
        m.saccadeTargets.push_back({r.clippedNormal(0.12, 2.0), r.clippedNormal(0.25, 2.0)});
    }
    return m;
}

FaceState moverAt(const Mover& m, double t, const WorldOptions& o)
{
    FaceState s = m.face.state;
    // Expression: ease from the previous target to the current one.
    size_t k = 0;
    // k becomes the last target whose time is not after t; before the first target, k stays 0.
    while (k + 1 < m.exprTimes.size() && m.exprTimes[k + 1] <= t)
        ++k;
    const FaceState& cur = m.exprTargets[k];
    const FaceState& prev = m.exprTargets[k ? k - 1 : 0];
    // The ease takes 0.5 s from each target's start, then holds it until the next target.
    const double a = smoothstep(0.0, 0.5, t - m.exprTimes[k]);
    for (int u = 0; u < ACTION_UNIT_COUNT; ++u)
        s.au[u] = mix(prev.au[u], cur.au[u], a);
    // Talking: the jaw moves quickly around its target.
    s.au[AU_JAW_DROP] = std::max(0.0, s.au[AU_JAW_DROP] + 0.15 * std::sin(2 * kPi * 3.1 * t) * (s.au[AU_JAW_DROP] > 0.1));
    const double blink = blinkAt(m.blinkTimes, t);
    // A blink pulls both eyes toward full closure by its weight, from the eased closure value.
    s.au[AU_EYE_CLOSURE_LEFT] = mix(s.au[AU_EYE_CLOSURE_LEFT], 1.0, blink);
    s.au[AU_EYE_CLOSURE_RIGHT] = mix(s.au[AU_EYE_CLOSURE_RIGHT], 1.0, blink);
    // Gaze: quick saccades, then holds.
    double gv = 0, gh = 0;
    // Each saccade that has started blends gaze toward its target over 0.05 s, so earlier ones are
    // fully replaced. Before the first one, gaze is zero.
    for (size_t j = 0; j < m.saccadeTimes.size(); ++j) {
        if (m.saccadeTimes[j] > t)
            break;
        const double w = smoothstep(0.0, 0.05, t - m.saccadeTimes[j]);
        gv = mix(gv, m.saccadeTargets[j].first, w);
        gh = mix(gh, m.saccadeTargets[j].second, w);
    }
    s.gaze[0] = gv;
    s.gaze[1] = gh;
    double yaw = m.baseYaw + m.yaw.at(t);
    for (const auto& g : m.glances) {
        const double d = t - g.first;
        if (d > 0 && d < 1.6) {
            // The glance weight rises over 0.5 s, holds, and falls between 1.1 and 1.6 s. The eyes
            // also turn against the head by 0.3 times the weight.
            const double w = smoothstep(0.0, 0.5, d) * smoothstep(1.6, 1.1, d);
            yaw += g.second * w;
            s.gaze[1] += -0.3 * w * (g.second > 0 ? 1 : -1);
        }
    }
    // Yaw is clamped after the glances are added, so a glance can never exceed maxYaw.
    yaw = std::max(-o.maxYaw, std::min(o.maxYaw, yaw));
    s.rotation[0] = std::max(-o.maxPitch, std::min(o.maxPitch, m.basePitch + m.pitch.at(t))) * kDeg;
    s.rotation[1] = kPi + yaw * kDeg;
    s.rotation[2] = std::max(-o.maxRoll, std::min(o.maxRoll, m.baseRoll + m.roll.at(t))) * kDeg;
    // place sets the depth from widthPx; the sway waves then add metres on top.
    place(s, o, m.widthPx, m.baseU, m.baseV);
    s.translation[0] += m.x.at(t);
    s.translation[1] += m.y.at(t);
    // Depth never goes below 0.15 m, whatever the z wave adds.
    s.translation[2] = std::max(0.15, s.translation[2] + m.z.at(t));
    return s;
}

}  // namespace

std::vector<Scene> randomSequence(uint64_t seed, const SequenceOptions& so, const WorldOptions& o)
{
    // A fixed index gives sequences their own stream, apart from every randomScene index.
    Rng r(mixSeed(seed, 0x5E9, 0));
    // A non-positive fps falls back to 25; negative frame counts become 0, which gives an empty
    // sequence.
    const double fps = so.fps > 0 ? so.fps : 25;
    const int frames = std::max(0, so.frames);
    // One spare second keeps events drawn beyond the last frame.
    const double duration = frames / fps + 1.0;
    std::vector<Mover> movers;
    movers.push_back(makeMover(r, so, o, true, duration));
    if (so.secondFace) {
        movers.push_back(makeMover(r, so, o, false, duration));
        Mover& b = movers.back();
        // The second face goes to the side of the image away from the main face.
        b.baseU = movers[0].baseU < 0.5 * o.width ? r.uniform(0.72, 0.88) * o.width : r.uniform(0.12, 0.28) * o.width;
        b.baseV = r.uniform(0.25, 0.45) * o.height;
    }
    Scene base;
    base.width = o.width;
    base.height = o.height;
    base.focal = o.focal;
    base.supersample = o.supersample;
    base.light = randomLight(r);
    // The driver preset always uses an interior background and never grey.
    base.background.kind = so.preset == SEQUENCE_DRIVER ? BG_INTERIOR : r.range(0, BG_KIND_COUNT - 1);
    base.background.seed = r.next();
    WorldOptions eo = o;
    eo.greyChance = so.preset == SEQUENCE_DRIVER ? 0.0 : o.greyChance;
    base.effects = randomEffects(r, eo);
    base.effects.motionLength = 0;  // motion blur is not constant over a sequence
    base.effects.jpegQuality = 0;   // the video codec compresses
    if (so.preset == SEQUENCE_DRIVER)
        base.effects.noiseSigma = std::min(base.effects.noiseSigma, 2.5);  // cabin cameras denoise
    std::vector<Scene> out;
    for (int i = 0; i < frames; ++i) {
        const double t = i / fps;
        Scene s = base;
        // Every frame copies the shared scene and gets its own noise seed, so sensor noise changes
        // from frame to frame while light, background and the other effects stay the same.
        s.effects.noiseSeed = mixSeed(seed, uint64_t(i), 0x401);
        for (const Mover& m : movers) {
            Face f = m.face;
            // Faces are added in mover order, main face first, and are not sorted by depth.
            f.state = moverAt(m, t, o);
            s.faces.push_back(f);
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace faceworld
