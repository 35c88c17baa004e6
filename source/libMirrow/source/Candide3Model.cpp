// Face model record, its text file reader and loading for the tracker's roles.

#include "Candide3Model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "FDP.h"
#include "OrlithSettings.h"

namespace OrlithSDK {

const float Candide3Model::EYE_OPEN_THRESHOLD = 0.08f;

namespace {

// Upper bound of the elements of one unit basis (3n x units), far above any
// real model; a file asking for more is refused instead of exhausting memory.
const size_t kMaxBasisElements = size_t(1) << 26;

// Float pi. The constructor and setInitialPose start the model turned by kPi about y, and
// calculatePose subtracts the same kPi, so a fresh model reports a y rotation of 0.
const float kPi = 3.1415927f;

// Uses a 500-byte buffer. If getcwd fails, for example because the path is longer than the buffer,
// an empty string is returned instead of an unset buffer.
std::string workingDirectory() {
    char buf[500];
    if (!getcwd(buf, sizeof(buf))) buf[0] = 0;
    return buf;
}

// No newline ends the message. The flush makes it appear at once, even when stdout is buffered.
void printOpenError(const std::string& name) {
    printf("Error opening file %s.\nWorking directory: %s", name.c_str(), workingDirectory().c_str());
    fflush(stdout);
}

// Takes the pointer by reference, so the member itself is nulled. A second call on the same member
// then does nothing.
void release(CvMat*& m) {
    if (m) cvReleaseMat(&m);
    m = nullptr;
}

// A deep copy. A null input stays null, so optional matrices can be cloned without a test at each
// call site.
CvMat* clone(const CvMat* m) { return m ? cvCloneMat(m) : nullptr; }

// cvCreateMat leaves its memory uncleared, so every freshly built matrix goes through cvSetZero
// first.
CvMat* zeros(int rows, int cols, int type) {
    CvMat* m = cvCreateMat(rows, cols, type);
    cvSetZero(m);
    return m;
}

// 0 for a null matrix, so a missing settings list counts as giving no entries.
int rowsOf(const CvMat* m) { return m ? m->rows : 0; }

// A matrix of n rows (null for n == 0) filled from a settings list: the common
// length is copied, the rest takes fill.
CvMat* listCopy(const CvMat* list, int n, int type, double fill) {
    if (n <= 0) return nullptr;
    CvMat* m = cvCreateMat(n, 1, type);
    cvSet(m, cvRealScalar(fill));
    if (list) {
        // Counts rows * cols, so row and column lists both work. Example: n = 5 with a 3-element
        // list copies 3 values and the last 2 keep fill.
        int common = std::min(n, list->rows * list->cols);
        // Settings lists may hold ints or floats. Either kind is read, so the values can be
        // converted to the requested type.
        bool intList = CV_MAT_DEPTH(list->type) == CV_32S;
        for (int i = 0; i < common; ++i) {
            double v = intList ? double(list->data.i[i]) : double(list->data.fl[i]);
            // An int list is copied as is. A float list becomes 0 or 1 flags, so 0.5 turns into 1.
            if (type == CV_32SC1)
                m->data.i[i] = intList ? list->data.i[i] : int(v != 0.0);
            else
                m->data.fl[i] = float(v);
        }
    }
    return m;
}

// A 6 x 1 list of (min, max) pairs; pairs the settings do not give set no limit.
CvMat* limitCopy(const CvMat* list) {
    // Starts with the settings values and 0 elsewhere. Entries from rowsOf(list) on are then
    // overwritten as open bounds.
    CvMat* m = listCopy(list, 6, CV_32FC1, 0.0);
    // Even indices are minimums and odd ones maximums. Example: a 2-row list keeps entries 0 and
    // 1, and entries 2..5 become -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX.
    for (int i = std::min(6, rowsOf(list)); i < 6; ++i) m->data.fl[i] = (i % 2 == 0) ? -FLT_MAX : FLT_MAX;
    return m;
}

// The model file as a stream of lines and whitespace-separated tokens.
class WfmStream {
public:
    // The line reader and the token reader share one position, m_pos. Code can switch between them
    // at any point in the text.
    explicit WfmStream(std::string text) : m_text(std::move(text)) {}

    // Reads whole lines from the current position until one contains header
    // and consumes it. False at the end of the text.
    bool findLine(const char* header) {
        std::string line;
        while (nextLine(line))
            if (line.find(header) != std::string::npos) return true;
        return false;
    }

    // The last line is returned even without a trailing newline. A '\r' from CRLF text stays in
    // the line, which is harmless because callers only search with find. After tokens have been
    // read, this first returns the rest of the current line, often empty.
    bool nextLine(std::string& line) {
        if (m_pos >= m_text.size()) return false;
        size_t end = m_text.find('\n', m_pos);
        if (end == std::string::npos) end = m_text.size();
        line.assign(m_text, m_pos, end - m_pos);
        // Steps past the newline, or stays at the end when there is none, so the next call returns
        // false.
        m_pos = end < m_text.size() ? end + 1 : end;
        return true;
    }

    // Accepts only an optional '+' and 1 to 9 decimal digits, so the value stays below 10^9 and
    // cannot overflow. "-3", "1e2" and "12a" fail; "+42" gives 42.
    bool readCount(size_t& value) {
        std::string t;
        if (!token(t)) return false;
        size_t start = (t[0] == '+') ? 1 : 0;
        if (start >= t.size() || t.size() - start > 9) return false;
        value = 0;
        for (size_t i = start; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            value = value * 10 + size_t(t[i] - '0');
        }
        return true;
    }

    // The whole token must parse and the result must be finite. Tokens such as "1.5x", "nan" and
    // "inf" fail.
    bool readFloat(float& value) {
        std::string t;
        if (!token(t)) return false;
        char* end = nullptr;
        errno = 0;
        value = strtof(t.c_str(), &end);
        return end && *end == 0 && std::isfinite(value);
    }

private:
    // Skips any whitespace, newlines included, so numbers of one record may be spread over several
    // lines. Returns false when only whitespace remains.
    bool token(std::string& t) {
        while (m_pos < m_text.size() && isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        size_t start = m_pos;
        while (m_pos < m_text.size() && !isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
        if (m_pos == start) return false;
        t.assign(m_text, start, m_pos - start);
        return true;
    }

    std::string m_text;
    size_t m_pos = 0;
};

// One displacement of one vertex: the vertex index and its x, y, z offsets.
struct UnitEntry {
    size_t vertex;
    float d[3];
};
// One inner list per unit, in file order. The unit's position becomes its column in the basis.
typedef std::vector<std::vector<UnitEntry>> UnitList;

// One units section: the count, then per unit a "#" header line, the entry
// count and the entries. Every vertex index must lie below n.
bool readUnits(WfmStream& in, const char* header, size_t n, UnitList& units) {
    size_t count = 0;
    // findLine only searches forward, so callers must ask for sections in file order. Headers are
    // matched as substrings of a line.
    if (!in.findLine(header) || !in.readCount(count)) return false;
    units.clear();
    for (size_t u = 0; u < count; ++u) {
        // Any line containing '#' starts the next unit.
        if (!in.findLine("#")) return false;
        size_t entries = 0;
        if (!in.readCount(entries)) return false;
        std::vector<UnitEntry> list;
        for (size_t e = 0; e < entries; ++e) {
            UnitEntry entry;
            if (!in.readCount(entry.vertex) || entry.vertex >= n) return false;
            for (float& d : entry.d)
                if (!in.readFloat(d)) return false;
            list.push_back(entry);
        }
        units.push_back(std::move(list));
    }
    // Checked after parsing. Example: 113 vertices and 65 units give 65 * 3 * 113 = 22,035
    // elements, far under 1 << 26 (67,108,864). A count of 0 is accepted and leaves units empty.
    return units.size() * 3 * n <= kMaxBasisElements;
}

// The basis 3n x units, or null when there are no units. A later entry for a
// vertex replaces an earlier one.
CvMat* makeBasis(const UnitList& units, size_t n) {
    // Units are columns, and vertex v's x, y, z are rows 3v..3v+2. Example: vertex 10 of unit 2
    // fills rows 30, 31 and 32 of column 2. Vertices without an entry stay zero.
    if (units.empty()) return nullptr;
    CvMat* basis = zeros(int(3 * n), int(units.size()), CV_32FC1);
    for (size_t u = 0; u < units.size(); ++u)
        for (const UnitEntry& e : units[u])
            for (int c = 0; c < 3; ++c) CV_MAT_ELEM(*basis, float, int(3 * e.vertex) + c, int(u)) = e.d[c];
    return basis;
}

// A use flag of 0 clears its column, so that unit no longer moves the shape in deform. Columns
// past the end of the flag list are left as they are, and a null input changes nothing.
void zeroColumns(CvMat* basis, const CvMat* use) {
    if (!basis || !use) return;
    for (int c = 0; c < basis->cols && c < use->rows; ++c)
        if (use->data.i[c] == 0)
            for (int r = 0; r < basis->rows; ++r) CV_MAT_ELEM(*basis, float, r, c) = 0.0f;
}

}  // namespace

// Every matrix and the point map start null until init or initReduced runs. The pose matches
// setInitialPose. ipd is the eye distance that scaleToEyeDistance scales the model to.
Candide3Model::Candide3Model()
    : baseShape(nullptr), referenceShape(nullptr), shapeUnitBasis(nullptr), actionUnitBasis(nullptr),
      faces(nullptr), fileTexCoords(nullptr), actionUnitUse(nullptr), shapeUnitUse(nullptr), auNames(nullptr),
      auNameCount(0), focalLength(0.0f), scale(1.0f), rotation{0.0f, kPi, 0.0f}, translation{0.0f, 0.0f, 0.0f},
      shapeUnitValues(nullptr), actionUnitValues(nullptr), shape(nullptr), vertices(nullptr),
      projectedVertices(nullptr), texCoordBuffer(nullptr), vertexCount(0), pointMap(nullptr), processEyes(0),
      eyeClosureEstimate{1.0f, 1.0f}, initialized(false), ipd(0.065f), poseSensitivity(nullptr),
      actionUnitSensitivity(nullptr), shapeUnitSensitivity(nullptr), rotationLimit(nullptr),
      translationLimit(nullptr), actionUnitLimit(nullptr), eyeRotation{0.0f, 0.0f} {}

// A deep copy: each matrix is cloned and the point map is copied into a new FDP. The arrays
// rotation, translation, eyeClosureEstimate and eyeRotation are copied in the body.
Candide3Model::Candide3Model(const Candide3Model& o)
    : baseShape(clone(o.baseShape)), referenceShape(clone(o.referenceShape)),
      shapeUnitBasis(clone(o.shapeUnitBasis)), actionUnitBasis(clone(o.actionUnitBasis)), faces(clone(o.faces)),
      fileTexCoords(clone(o.fileTexCoords)), actionUnitUse(clone(o.actionUnitUse)),
      shapeUnitUse(clone(o.shapeUnitUse)), auNames(nullptr), auNameCount(0), focalLength(o.focalLength),
      scale(o.scale), shapeUnitValues(clone(o.shapeUnitValues)), actionUnitValues(clone(o.actionUnitValues)),
      shape(clone(o.shape)), vertices(clone(o.vertices)), projectedVertices(clone(o.projectedVertices)),
      texCoordBuffer(clone(o.texCoordBuffer)), vertexCount(o.vertexCount),
      pointMap(o.pointMap ? new FDP(*o.pointMap) : nullptr), processEyes(o.processEyes),
      initialized(o.initialized), ipd(o.ipd), poseSensitivity(clone(o.poseSensitivity)),
      actionUnitSensitivity(clone(o.actionUnitSensitivity)), shapeUnitSensitivity(clone(o.shapeUnitSensitivity)),
      rotationLimit(clone(o.rotationLimit)), translationLimit(clone(o.translationLimit)),
      actionUnitLimit(clone(o.actionUnitLimit)) {
    if (o.auNames && o.auNameCount > 0) {
        auNames = new std::string[o.auNameCount];
        std::copy(o.auNames, o.auNames + o.auNameCount, auNames);
        auNameCount = o.auNameCount;
    }
    std::copy(o.rotation, o.rotation + 3, rotation);
    std::copy(o.translation, o.translation + 3, translation);
    std::copy(o.eyeClosureEstimate, o.eyeClosureEstimate + 2, eyeClosureEstimate);
    std::copy(o.eyeRotation, o.eyeRotation + 2, eyeRotation);
}

// Copy-and-swap. The parameter is built by the copy constructor, and this object's old data is
// freed when that parameter is destroyed on return.
Candide3Model& Candide3Model::operator=(Candide3Model other) {
    swap(*this, other);
    return *this;
}

// Every member must appear here, in the copy constructor and, when owned, in releaseAll. A member
// left out of this list keeps its old value after assignment.
void swap(Candide3Model& a, Candide3Model& b) {
    using std::swap;
    swap(a.baseShape, b.baseShape);
    swap(a.referenceShape, b.referenceShape);
    swap(a.shapeUnitBasis, b.shapeUnitBasis);
    swap(a.actionUnitBasis, b.actionUnitBasis);
    swap(a.faces, b.faces);
    swap(a.fileTexCoords, b.fileTexCoords);
    swap(a.actionUnitUse, b.actionUnitUse);
    swap(a.shapeUnitUse, b.shapeUnitUse);
    swap(a.auNames, b.auNames);
    swap(a.auNameCount, b.auNameCount);
    swap(a.focalLength, b.focalLength);
    swap(a.scale, b.scale);
    swap(a.rotation, b.rotation);
    swap(a.translation, b.translation);
    swap(a.shapeUnitValues, b.shapeUnitValues);
    swap(a.actionUnitValues, b.actionUnitValues);
    swap(a.shape, b.shape);
    swap(a.vertices, b.vertices);
    swap(a.projectedVertices, b.projectedVertices);
    swap(a.texCoordBuffer, b.texCoordBuffer);
    swap(a.vertexCount, b.vertexCount);
    swap(a.pointMap, b.pointMap);
    swap(a.processEyes, b.processEyes);
    swap(a.eyeClosureEstimate, b.eyeClosureEstimate);
    swap(a.initialized, b.initialized);
    swap(a.ipd, b.ipd);
    swap(a.poseSensitivity, b.poseSensitivity);
    swap(a.actionUnitSensitivity, b.actionUnitSensitivity);
    swap(a.shapeUnitSensitivity, b.shapeUnitSensitivity);
    swap(a.rotationLimit, b.rotationLimit);
    swap(a.translationLimit, b.translationLimit);
    swap(a.actionUnitLimit, b.actionUnitLimit);
    swap(a.eyeRotation, b.eyeRotation);
}

Candide3Model::~Candide3Model() { releaseAll(); }

// Frees each owned matrix, the name array and the point map, and clears initialized. Scalars such
// as ipd, focalLength and vertexCount keep their values. Called by the destructor, init and
// initReduced.
void Candide3Model::releaseAll() {
    for (CvMat** m : {&baseShape, &referenceShape, &shapeUnitBasis, &actionUnitBasis, &faces, &fileTexCoords,
                      &actionUnitUse, &shapeUnitUse, &shapeUnitValues, &actionUnitValues, &shape, &vertices,
                      &projectedVertices, &texCoordBuffer, &poseSensitivity, &actionUnitSensitivity,
                      &shapeUnitSensitivity, &rotationLimit, &translationLimit, &actionUnitLimit})
        release(*m);
    delete[] auNames;
    auNames = nullptr;
    auNameCount = 0;
    delete pointMap;
    pointMap = nullptr;
    initialized = false;
}

// The unit counts are the basis column counts, 0 when a model has no such units.
int Candide3Model::actionUnitCount() const { return actionUnitBasis ? actionUnitBasis->cols : 0; }
int Candide3Model::shapeUnitCount() const { return shapeUnitBasis ? shapeUnitBasis->cols : 0; }

// -1 when there is no map or the point is unmapped. The index is not checked against vertexCount,
// so callers test the range themselves.
int Candide3Model::pointVertex(int g, int i) const {
    if (!pointMap) return -1;
    std::string surf;
    int vert = -1;
    if (!pointMap->getFPSurfVert(g, i, surf, vert)) return -1;
    return vert;
}

bool Candide3Model::read_gSuAu_wfm(const std::string& fileName, const char* dir) {
    // dir and fileName are joined directly, so dir needs its own trailing separator.
    std::string path = std::string(dir ? dir : "") + fileName;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printOpenError(fileName);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    WfmStream in(content.str());

    // Vertices.
    size_t n = 0;
    // n is limited to INT_MAX / 3, so 3n fits the int sizes that cvCreateMat takes.
    if (!in.findLine("VERTEX LIST") || !in.readCount(n) || n == 0 || n > INT_MAX / 3) return false;
    std::vector<float> coords;
    for (size_t i = 0; i < 3 * n; ++i) {
        float v;
        if (!in.readFloat(v)) return false;
        coords.push_back(v);
    }

    // Optional texture coordinates, then the triangles.
    std::vector<float> tex;
    bool haveTex = false;
    std::string line;
    // Scans the lines between the vertices and FACE LIST. A TEXCOORD LIST there is optional, a
    // later one replaces an earlier one, and reaching the end of the text without FACE LIST fails
    // the read.
    for (;;) {
        if (!in.nextLine(line)) return false;
        if (line.find("FACE LIST") != std::string::npos) break;
        if (line.find("TEXCOORD LIST") != std::string::npos) {
            size_t m = 0;
            if (!in.readCount(m) || m > INT_MAX / 2) return false;
            tex.clear();
            for (size_t i = 0; i < 2 * m; ++i) {
                float v;
                if (!in.readFloat(v)) return false;
                tex.push_back(v);
            }
            // A texture list with 0 entries counts as no list.
            haveTex = m > 0;
        }
    }
    size_t t = 0;
    // At least one triangle is needed. Each of its three indices must name an existing vertex,
    // otherwise the whole file is refused.
    if (!in.readCount(t) || t == 0 || t > INT_MAX / 3) return false;
    std::vector<int> tri;
    for (size_t i = 0; i < 3 * t; ++i) {
        size_t v;
        if (!in.readCount(v) || v >= n) return false;
        tri.push_back(int(v));
    }

    UnitList actionUnits, shapeUnits;
    // The action units section must come before the shape units section, because findLine only
    // moves forward.
    if (!readUnits(in, "ANIMATION UNITS LIST", n, actionUnits)) return false;
    if (!readUnits(in, "SHAPE UNITS LIST", n, shapeUnits)) return false;

    // Everything read: replace the model's data at once.
    for (CvMat** m : {&baseShape, &referenceShape, &fileTexCoords, &faces, &actionUnitBasis, &shapeUnitBasis})
        release(*m);
    vertexCount = int(n);
    baseShape = cvCreateMat(int(3 * n), 1, CV_32FC1);
    std::copy(coords.begin(), coords.end(), baseShape->data.fl);
    // The reference starts as a copy of the base shape. scaleToEyeDistance later rewrites both
    // from the scaled reference.
    referenceShape = cvCloneMat(baseShape);
    if (haveTex) {
        fileTexCoords = cvCreateMat(int(tex.size()), 1, CV_32FC1);
        std::copy(tex.begin(), tex.end(), fileTexCoords->data.fl);
    }
    faces = cvCreateMat(int(tri.size()), 1, CV_32SC1);
    std::copy(tri.begin(), tri.end(), faces->data.i);
    actionUnitBasis = makeBasis(actionUnits, n);
    shapeUnitBasis = makeBasis(shapeUnits, n);
    return true;
}

// Points in groups 2..15 that the map leaves unset are allowed. A mapped point must name a vertex
// in [0, vertexCount). pointMap must be non-null.
bool Candide3Model::checkPointMap() const {
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            std::string surf;
            int vert = -1;
            if (pointMap->getFPSurfVert(g, i, surf, vert) && (vert < 0 || vert >= vertexCount)) return false;
        }
    return true;
}

void Candide3Model::zeroUnusedColumns() {
    zeroColumns(actionUnitBasis, actionUnitUse);
    zeroColumns(shapeUnitBasis, shapeUnitUse);
}

// The value vectors stay null when a model has no units of that kind, so update skips that
// deformation. Expects the matrices to have been released beforehand, as init and initReduced do.
void Candide3Model::createWorkMatrices() {
    int n = vertexCount, S = shapeUnitCount(), A = actionUnitCount();
    shapeUnitValues = S > 0 ? zeros(S, 1, CV_32FC1) : nullptr;
    actionUnitValues = A > 0 ? zeros(A, 1, CV_32FC1) : nullptr;
    shape = zeros(3 * n, 1, CV_32FC1);
    vertices = zeros(3 * n, 1, CV_32FC1);
    projectedVertices = zeros(2 * n, 1, CV_32FC1);
    texCoordBuffer = zeros(2 * n, 1, CV_32FC1);
}

// Must run after createWorkMatrices so the unit value vectors exist to be cleared. The pose it
// sets is the constructor's.
void Candide3Model::setInitialPose() {
    translation[0] = translation[1] = translation[2] = 0.0f;
    scale = 1.0f;
    rotation[0] = 0.0f;
    rotation[1] = kPi;
    rotation[2] = 0.0f;
    if (shapeUnitValues) cvSetZero(shapeUnitValues);
    if (actionUnitValues) cvSetZero(actionUnitValues);
    eyeRotation[0] = eyeRotation[1] = 0.0f;
    initialized = true;
}

bool Candide3Model::init(const OrlithSettings* settings, const char* dir, MODEL_TYPE type) {
    if (!settings) return false;
    if (!dir) dir = "";
    // Keeps the pupil distance across the reload. It becomes the target of scaleToEyeDistance.
    float keptIpd = ipd;
    releaseAll();
    ipd = keptIpd;

    const OrlithSettings& s = *settings;
    // These generic file names are used unless the role below replaces them.
    const std::string* modelName = &s.model_filename;
    const std::string* fdpName = &s.fdp_filename;
    const CvMat *auUse = nullptr, *suUse = nullptr, *poseSens = nullptr, *auSens = nullptr, *suSens = nullptr;
    // Values for list entries that the settings do not cover: the defaults that
    // the settings give each list.
    double auSensFill = 100.0, suSensFill = 100.0;
    // Only the pose role gets pose sensitivities. The AU and mesh roles also change the default
    // for shape-unit sensitivities, and any unknown type is treated as GENERIC_MODEL, which takes
    // no sensitivities.
    switch (type) {
        case POSE_FITTING_MODEL:
            modelName = &s.pose_fitting_model;
            fdpName = &s.pose_fitting_fdp;
            auUse = s.pose_fitting_au_use;
            suUse = s.pose_fitting_su_use;
            poseSens = s.pose_fitting_pose_sensitivity;
            auSens = s.pose_fitting_au_sensitivity;
            suSens = s.pose_fitting_su_sensitivity;
            break;
        case AU_FITTING_MODEL:
            modelName = &s.au_fitting_model;
            fdpName = &s.au_fitting_fdp;
            auUse = s.au_fitting_au_use;
            suUse = s.au_fitting_su_use;
            auSens = s.au_fitting_au_sensitivity;
            suSens = s.au_fitting_su_sensitivity;
            suSensFill = 0.01;
            break;
        case MESH_FITTING_MODEL:
            modelName = &s.mesh_fitting_model;
            fdpName = &s.mesh_fitting_fdp;
            auUse = s.mesh_fitting_au_use;
            suUse = s.mesh_fitting_su_use;
            auSens = s.mesh_fitting_au_sensitivity;
            suSens = s.mesh_fitting_su_sensitivity;
            suSensFill = 0.1;
            break;
        default:
            type = GENERIC_MODEL;
            break;
    }

    // releaseAll has already run, so a failure here leaves the model empty.
    if (!read_gSuAu_wfm(*modelName, dir)) return false;
    const int A = actionUnitCount(), S = shapeUnitCount();

    // Use flags: all units in use unless the settings switch them off.
    actionUnitUse = listCopy(auUse, A, CV_32SC1, 1);
    // Example: 65 action units and a settings list of 20 flags copy those 20, and the other 45
    // units stay in use.
    shapeUnitUse = listCopy(suUse, S, CV_32SC1, 1);
    // A sensitivity list is created only when the settings provide one, otherwise it stays null.
    if (type != GENERIC_MODEL) {
        if (type == POSE_FITTING_MODEL && poseSens) poseSensitivity = listCopy(poseSens, 6, CV_32FC1, 1.0);
        if (auSens) actionUnitSensitivity = listCopy(auSens, A, CV_32FC1, auSensFill);
        if (suSens) shapeUnitSensitivity = listCopy(suSens, S, CV_32FC1, suSensFill);
    }

    std::string fdpPath = std::string(dir) + *fdpName;
    // If loading fails, the FDP stays owned by pointMap and is freed by the next releaseAll or the
    // destructor.
    pointMap = new FDP(fdpPath.c_str());
    if (!pointMap->isInitialized() || !checkPointMap()) {
        printOpenError(fdpPath);
        return false;
    }

    focalLength = s.camera_focus;
    // The focal length multiplies every projected coordinate and the depth set by reset_pose, so
    // it must be positive and finite.
    if (!(focalLength > 0.0f) || !std::isfinite(focalLength)) return false;
    processEyes = (s.process_eyes & 1u) ? 1 : 0;

    // Needs pointMap to find the pupil vertices, so it has to come after the map is loaded and
    // checked.
    if (!scaleToEyeDistance()) return false;
    if (type == AU_FITTING_MODEL) loadAuNames(settings);
    zeroUnusedColumns();
    // Runs after the bases are final, so the value vectors match the unit counts.
    createWorkMatrices();

    rotationLimit = limitCopy(s.rotation_limit);
    translationLimit = limitCopy(s.translation_limit);
    // Settings limits apply only to the AU role or to a model loaded from the AU model's file.
    // Otherwise each unit gets (-10, 10). Example: A = 2 with 2 given values gives [s0, s1, -10,
    // 10].
    if (A > 0) {
        bool fromSettings = type == AU_FITTING_MODEL || *modelName == s.au_fitting_model;
        actionUnitLimit = cvCreateMat(2 * A, 1, CV_32FC1);
        int given = fromSettings ? std::min(2 * A, rowsOf(s.action_unit_limit)) : 0;
        for (int i = 0; i < 2 * A; ++i)
            actionUnitLimit->data.fl[i] = i < given ? s.action_unit_limit->data.fl[i] : (i % 2 == 0 ? -10.0f : 10.0f);
    }

    setInitialPose();
    return true;
}

// Allocates one name per action unit. The first min(A, auModelAuCount) names come from the
// settings and the rest stay empty; a negative count counts as 0.
void Candide3Model::loadAuNames(const OrlithSettings* settings) {
    delete[] auNames;
    auNames = nullptr;
    auNameCount = 0;
    const int A = actionUnitCount();
    if (A <= 0) return;
    auNames = new std::string[A];
    auNameCount = A;
    int given = (settings && settings->au_names) ? std::max(0, settings->auModelAuCount) : 0;
    for (int i = 0; i < A && i < given; ++i) auNames[i] = settings->au_names[i];
}

// The distance between pupil points 3.5 and 3.6 is measured in x and y only. Example: d = 0.2 with
// ipd = 0.065 gives k = 0.325. Everything is scaled by k, and the reference is moved so the
// pupils' midpoint is the origin.
bool Candide3Model::scaleToEyeDistance() {
    int va = pointVertex(3, 5), vb = pointVertex(3, 6);
    if (!referenceShape || !baseShape || va < 0 || vb < 0 || va >= vertexCount || vb >= vertexCount) return false;
    const float* ref = referenceShape->data.fl;
    float pa[3] = {ref[3 * va], ref[3 * va + 1], ref[3 * va + 2]};
    float pb[3] = {ref[3 * vb], ref[3 * vb + 1], ref[3 * vb + 2]};
    float d = std::sqrt((pa[0] - pb[0]) * (pa[0] - pb[0]) + (pa[1] - pb[1]) * (pa[1] - pb[1]));
    if (!(d > 0.0f) || !std::isfinite(d)) return false;
    float k = ipd / d;
    if (!std::isfinite(k)) return false;

    if (shapeUnitBasis) cvScale(shapeUnitBasis, shapeUnitBasis, k);
    if (actionUnitBasis) cvScale(actionUnitBasis, actionUnitBasis, k);
    // reshape(3) gives an n x 1 three-channel view over the same memory, so subtract and multiply
    // act on each vertex in place.
    cv::Mat ref3 = cv::cvarrToMat(referenceShape).reshape(3);
    cv::Scalar mid((pa[0] + pb[0]) * 0.5f, (pa[1] + pb[1]) * 0.5f, (pa[2] + pb[2]) * 0.5f);
    cv::subtract(ref3, mid, ref3);
    cv::multiply(ref3, cv::Scalar::all(k), ref3);
    // After scaling, both pupil vertices are pushed 0.006 forward in z. This offset is not
    // multiplied by k.
    for (int v : {va, vb}) referenceShape->data.fl[3 * v + 2] += 0.006f;
    cvCopy(referenceShape, baseShape);
    // Finite file values can still overflow once scaled.
    for (const CvMat* m : {referenceShape, shapeUnitBasis, actionUnitBasis})
        if (m && !cv::checkRange(cv::cvarrToMat(m))) return false;
    return true;
}

bool Candide3Model::setIPD(float newIpd) {
    if (!(newIpd > 0.0f) || !std::isfinite(newIpd)) return false;
    if (!referenceShape || !baseShape) return false;
    // Scales about the origin, which is the pupils' midpoint after scaleToEyeDistance. Example:
    // going from 0.065 to 0.060 gives f ≈ 0.923. Unit values are left as they are.
    float f = newIpd / ipd;
    if (shapeUnitBasis) cvScale(shapeUnitBasis, shapeUnitBasis, f);
    if (actionUnitBasis) cvScale(actionUnitBasis, actionUnitBasis, f);
    cvScale(referenceShape, referenceShape, f);
    cvCopy(referenceShape, baseShape);
    ipd = newIpd;
    return true;
}

bool Candide3Model::initReduced(const Candide3Model* full) {
    // Refuses the model itself as its source, because releaseAll would free the data it is about
    // to copy.
    if (!full || !full->pointMap || !full->baseShape || !full->referenceShape || full == this) return false;
    releaseAll();
    focalLength = full->focalLength;
    processEyes = full->processEyes;
    pointMap = new FDP(*full->pointMap);

    std::vector<int> source;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            std::string surf;
            int v = -1;
            if (full->pointMap->getFPSurfVert(g, i, surf, v) && v >= 0 && v < full->vertexCount) {
                // Point indices are renumbered in the order found. A vertex shared by two points
                // is copied twice, once for each.
                pointMap->setFPSurfVert(g, i, surf, int(source.size()));
                source.push_back(v);
            }
        }
    const int k = int(source.size());
    // No usable point leaves this model released and returns false.
    if (k == 0) return false;
    vertexCount = k;
    const int A = full->actionUnitCount(), S = full->shapeUnitCount();
    baseShape = cvCreateMat(3 * k, 1, CV_32FC1);
    referenceShape = cvCreateMat(3 * k, 1, CV_32FC1);
    actionUnitBasis = A > 0 ? cvCreateMat(3 * k, A, CV_32FC1) : nullptr;
    shapeUnitBasis = S > 0 ? cvCreateMat(3 * k, S, CV_32FC1) : nullptr;
    // Row j of each reduced matrix copies row source[j] of the full one. When a basis is null its
    // unit count is 0, so the inner loops never read it.
    for (int j = 0; j < k; ++j)
        for (int c = 0; c < 3; ++c) {
            int from = 3 * source[j] + c, to = 3 * j + c;
            baseShape->data.fl[to] = full->baseShape->data.fl[from];
            referenceShape->data.fl[to] = full->referenceShape->data.fl[from];
            for (int u = 0; u < A; ++u)
                CV_MAT_ELEM(*actionUnitBasis, float, to, u) = CV_MAT_ELEM(*full->actionUnitBasis, float, from, u);
            for (int u = 0; u < S; ++u)
                CV_MAT_ELEM(*shapeUnitBasis, float, to, u) = CV_MAT_ELEM(*full->shapeUnitBasis, float, from, u);
        }

    poseSensitivity = clone(full->poseSensitivity);
    actionUnitSensitivity = clone(full->actionUnitSensitivity);
    shapeUnitSensitivity = clone(full->shapeUnitSensitivity);
    if (full->auNames && A > 0) {
        auNames = new std::string[A];
        auNameCount = A;
        for (int i = 0; i < A && i < full->auNameCount; ++i) auNames[i] = full->auNames[i];
    }
    actionUnitUse = clone(full->actionUnitUse);
    shapeUnitUse = clone(full->shapeUnitUse);
    zeroUnusedColumns();

    createWorkMatrices();
    // The reduced model has no mesh of its own. This single triangle of three zero indices keeps
    // faces non-null.
    faces = zeros(3, 1, CV_32SC1);
    rotationLimit = clone(full->rotationLimit);
    translationLimit = clone(full->translationLimit);
    actionUnitLimit = clone(full->actionUnitLimit);
    // The copied shape is at the full model's pupil distance.
    ipd = full->ipd;
    eyeClosureEstimate[0] = eyeClosureEstimate[1] = 1.0f;
    setInitialPose();
    return true;
}

void deleteModelRoles(Candide3Model*& pose, Candide3Model*& au, Candide3Model*& mesh) {
    // Roles may share one object. Each distinct object is deleted once, so pose == au == mesh
    // deletes only pose, and all three pointers end null.
    if (mesh != pose && mesh != au) delete mesh;
    if (au != pose) delete au;
    delete pose;
    pose = au = mesh = nullptr;
}

}  // namespace OrlithSDK
