/*
 * Holds a fixed table of face feature points: groups 2 to 15, each with a set number of points. A
 * point is addressed by (group, index), with the index counted from 1, or by a "group.index" name,
 * and holds a position, defined and detected flags, a quality and a surface/vertex reference. A
 * key outside the table never reaches a real point: reads get a default shared point and writes
 * are dropped. Static tables give each point's side and mirror partner. A text file format is
 * read, checked in full before any point changes, and written back; two loose helpers split
 * whitespace-separated numbers out of a string.
 */
#include "FDP.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace OrlithSDK {

namespace {

const int kFirstGroup = 2;
const int kLastGroup = 15;

// Points per group, groups 2 to 15.
const int groupSizes[14] = {14, 14, 6, 4, 4, 1, 10, 15, 24, 6, 47, 17, 26, 17};

// Side of every point (1 left, 3 right, 2 centre line, -1 unclassified) and
// its mirror partner (-1 none), per group, element i-1 for index i.
const int type2[14] = {2, 2, 2, 1, 3, 1, 3, 1, 3, -1, -1, -1, -1, -1};
const int mirror2[14] = {1, 2, 3, 5, 4, 7, 6, 9, 8, -1, -1, -1, -1, -1};
const int type3[14] = {1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3};
const int mirror3[14] = {2, 1, 4, 3, 6, 5, 12, 11, 10, 9, 8, 7, 14, 13};
const int type4[6] = {1, 3, 1, 3, 1, 3};
const int mirror4[6] = {2, 1, 4, 3, 6, 5};
const int type5[4] = {-1, -1, -1, -1};
const int mirror5[4] = {-1, -1, -1, -1};
const int type6[4] = {-1, -1, -1, -1};
const int mirror6[4] = {-1, -1, -1, -1};
const int type7[1] = {-1};
const int mirror7[1] = {-1};
const int type8[10] = {2, 2, 1, 3, 1, 3, 1, 3, 3, 1};
const int mirror8[10] = {1, 2, 4, 3, 6, 5, 8, 7, 10, 9};
const int type9[15] = {1, 3, 2, 3, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2};
const int mirror9[15] = {2, 1, 3, 5, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15};
const int type10[24] = {1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3};
const int mirror10[24] = {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15, 18, 17, 20, 19, 22, 21, 24, 23};
const int type11[6] = {-1, -1, -1, -1, -1, -1};
const int mirror11[6] = {-1, -1, -1, -1, -1, -1};
const int type12[47] = {-1, -1, -1, -1, 1, 3, 1, 3, 1, 3, 1, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int mirror12[47] = {-1, -1, -1, -1, 10, 9, 12, 11, 6, 5, 8, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int type13[17] = {1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 1, 3, 2};
const int mirror13[17] = {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15, 17};
const int type14[26] = {1, 3, 1, 3, 1, 3, 1, 3, 3, 1, 1, 3, 3, 1, 3, 1, 3, 1, 3, 1, 2, 2, 2, 2, 2, -1};
const int mirror14[26] = {2, 1, 4, 3, 6, 5, 8, 7, 10, 9, 12, 11, 14, 13, 16, 15, 18, 17, 20, 19, 21, 22, 23, 24, 25, -1};
const int type15[17] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
const int mirror15[17] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Indexed by group - 2, then index - 1; for example, mirrorPoints[8][0] is 2, so point 10.1 pairs
// with 10.2.
const int* const pointTypes[14] = {type2, type3, type4, type5, type6, type7, type8,
                                   type9, type10, type11, type12, type13, type14, type15};
const int* const mirrorPoints[14] = {mirror2, mirror3, mirror4, mirror5, mirror6, mirror7, mirror8,
                                     mirror9, mirror10, mirror11, mirror12, mirror13, mirror14, mirror15};

// Base-10 integer as strtol reads it (leading blanks and sign accepted); false
// when there are no digits or the value does not fit an int.
bool parseInt(const char* text, int& value, const char** end)
{
    char* stop = nullptr;
    // errno is cleared so that an ERANGE seen here comes from this call alone. Text after the
    // digits is allowed, and end, when given, points just past them.
    errno = 0;
    long v = std::strtol(text, &stop, 10);
    if (stop == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    if (end)
        *end = stop;
    return true;
}

bool parseFloat(const char* text, float& value, const char** end)
{
    char* stop = nullptr;
    float v = std::strtof(text, &stop);
    // Rejects input with no digits and any result that is not finite, which covers overflow to
    // infinity and "nan" text.
    if (stop == text || !std::isfinite(v))
        return false;
    value = v;
    *end = stop;
    return true;
}

bool isBlank(const std::string& line)
{
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// One point line of a feature-point file, as read.
struct PointLine {
    int group;
    int index;
    float xyz[3];
    // True when the text after the three coordinates holds a '.'; that text is then read as
    // surface.vertex.
    bool hasReference;
    int surface;
    int vertex;
};

enum class LineKind { Skip, Point, Bad };

LineKind parsePointLine(const std::string& line, PointLine& out)
{
    // Skipped lines: empty or all-blank ones, any line holding '#' anywhere, and lines that start
    // with a letter. Every other line must parse in full or it is Bad.
    if (line.empty() || isBlank(line) || line.find('#') != std::string::npos ||
        std::isalpha(static_cast<unsigned char>(line[0])))
        return LineKind::Skip;

    const char* p = line.c_str();
    if (!parseInt(p, out.group, &p))
        return LineKind::Bad;
    if (*p == '\0')  // the separator between group and index
        return LineKind::Bad;
    // Any single character is skipped as the separator, so "3.5" and "3 5" both read as group 3,
    // index 5.
    ++p;
    // A key outside the table rejects the whole line; for example, 10.25 fails because group 10
    // has 24 points.
    if (!parseInt(p, out.index, &p) || !FDP::FPIsValid(out.group, out.index))
        return LineKind::Bad;
    for (float& v : out.xyz)
        if (!parseFloat(p, v, &p))
            return LineKind::Bad;

    // For example, "2.1 0.5 0.4 0.0 1.17" gives surface 1 and vertex 17; a line that ends after z
    // has no reference.
    out.hasReference = std::strchr(p, '.') != nullptr;
    if (out.hasReference) {
        if (!parseInt(p, out.surface, &p) || *p == '\0')
            return LineKind::Bad;
        ++p;
        if (!parseInt(p, out.vertex, &p))
            return LineKind::Bad;
        // A vertex is an index into the model or -1 for none.
        if (out.surface >= 0 && out.vertex < -1)
            return LineKind::Bad;
    }
    return LineKind::Point;
}

}  // namespace

FDP::FDP()
{
    // m_groups is indexed by the group number itself, so the slots below 2 are never allocated
    // here.
    for (int g = kFirstGroup; g <= kLastGroup; ++g)
        m_groups[g].reset(new FeaturePoint[groupSize(g)]);
}

FDP::FDP(const char* path) : FDP()
{
    // Only full success (1) counts. A file whose points lack references returns -1 and leaves the
    // set uninitialised, and print then says so.
    m_initialized = readFromFile(path) == 1;
}

// Deep copy: each group gets its own array.
FDP::FDP(const FDP& other)
    : m_path(other.m_path), m_normalized(other.m_normalized), m_initialized(other.m_initialized)
{
    for (int g = kFirstGroup; g <= kLastGroup; ++g) {
        m_groups[g].reset(new FeaturePoint[groupSize(g)]);
        for (int i = 0; i < groupSize(g); ++i)
            m_groups[g][i] = other.m_groups[g][i];
    }
}

FDP& FDP::operator=(const FDP& other)
{
    if (this == &other)
        return *this;
    // Both sides always have the same group sizes, so the points are copied in place without
    // reallocating.
    for (int g = kFirstGroup; g <= kLastGroup; ++g)
        for (int i = 0; i < groupSize(g); ++i)
            m_groups[g][i] = other.m_groups[g][i];
    m_path = other.m_path;
    m_normalized = other.m_normalized;
    m_initialized = other.m_initialized;
    return *this;
}

FDP::~FDP() = default;

void FDP::reset()
{
    for (int g = kFirstGroup; g <= kLastGroup; ++g) {
        for (int i = 0; i < groupSize(g); ++i) {
            FeaturePoint& p = m_groups[g][i];
            p.pos[0] = p.pos[1] = p.pos[2] = 0.0f;
            // The detected flag and the quality keep their values.
            p.defined = 0;
            p.vert = -1;
            p.surf.clear();
        }
    }
    m_normalized = false;
}

FeaturePoint* FDP::point(int group, int index) const
{
    if (FPIsValid(group, index))
        return &m_groups[group][index - 1];
    // For an invalid key the shared scratch point is reset to a default and null is returned.
    // getFP hands out that scratch point, so a write through it is lost at the next invalid
    // lookup.
    m_invalid = FeaturePoint();
    return nullptr;
}

FeaturePoint& FDP::getFP(int group, int index) const
{
    FeaturePoint* p = point(group, index);
    return p ? *p : m_invalid;
}

float* FDP::getFPPos(int group, int index) const
{
    return getFP(group, index).pos;
}

void FDP::setFPPos(int group, int index, const float* xyz)
{
    if (xyz)
        setFPPos(group, index, xyz[0], xyz[1], xyz[2]);
}

void FDP::setFPPos(int group, int index, float x, float y, float z)
{
    // Setting a position marks the point defined; invalid keys are ignored.
    if (FeaturePoint* p = point(group, index)) {
        p->pos[0] = x;
        p->pos[1] = y;
        p->pos[2] = z;
        p->defined = 1;
    }
}

float FDP::getFPQuality(int group, int index) const
{
    return getFP(group, index).quality;
}

void FDP::setFPQuality(int group, int index, float quality)
{
    if (FeaturePoint* p = point(group, index))
        p->quality = quality;
}

bool FDP::getFPSurfVert(int group, int index, std::string& surf, int& vert) const
{
    const FeaturePoint* p = point(group, index);
    // An undefined point gives false and leaves surf and vert untouched. A defined point fills
    // both and returns whether a vertex is set, that is, whether vert is not -1.
    if (!p || !p->defined)
        return false;
    surf = p->surf;
    vert = p->vert;
    return p->vert != -1;
}

void FDP::setFPSurfVert(int group, int index, const std::string& surf, int vert)
{
    if (FeaturePoint* p = point(group, index)) {
        p->surf = surf;
        p->vert = vert;
        // Also marks the point defined, even when no position has been set.
        p->defined = 1;
    }
}

void FDP::setFP(int group, int index, const FeaturePoint& fp)
{
    FeaturePoint* p = point(group, index);
    // Copying a point onto itself is skipped; otherwise the whole point, flags included, is
    // replaced.
    if (p && p != &fp)
        *p = fp;
}

bool FDP::FPIsDefined(int group, int index) const
{
    return getFP(group, index).defined != 0;
}

bool FDP::FPIsDetected(int group, int index) const
{
    return getFP(group, index).detected != 0;
}

// By name.

FeaturePoint& FDP::getFP(const char* name) const
{
    int g, i;
    // A null name is read as "", which parses to 0.0 and so lands on the scratch point.
    parseFPName(name ? name : "", g, i);
    return getFP(g, i);
}

float* FDP::getFPPos(const char* name) const
{
    return getFP(name).pos;
}

void FDP::setFPPos(const char* name, const float* xyz)
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    setFPPos(g, i, xyz);
}

void FDP::setFPPos(const char* name, float x, float y, float z)
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    setFPPos(g, i, x, y, z);
}

float FDP::getFPQuality(const char* name) const
{
    return getFP(name).quality;
}

void FDP::setFPQuality(const char* name, float quality)
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    setFPQuality(g, i, quality);
}

bool FDP::getFPSurfVert(const char* name, std::string& surf, int& vert) const
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    return getFPSurfVert(g, i, surf, vert);
}

void FDP::setFPSurfVert(const char* name, const std::string& surf, int vert)
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    setFPSurfVert(g, i, surf, vert);
}

void FDP::setFP(const char* name, const FeaturePoint& fp)
{
    int g, i;
    parseFPName(name ? name : "", g, i);
    setFP(g, i, fp);
}

bool FDP::FPIsDefined(const std::string& name) const
{
    int g, i;
    parseFPName(name, g, i);
    return FPIsDefined(g, i);
}

bool FDP::FPIsDetected(const std::string& name) const
{
    int g, i;
    parseFPName(name, g, i);
    return FPIsDetected(g, i);
}

// Static.

int FDP::groupSize(int group)
{
    if (group < kFirstGroup || group > kLastGroup)
        return 0;
    return groupSizes[group - kFirstGroup];
}

bool FDP::FPIsValid(int group, int index)
{
    return group >= kFirstGroup && group <= kLastGroup && index >= 1 && index <= groupSize(group);
}

bool FDP::FPIsValid(const std::string& name)
{
    int g, i;
    parseFPName(name, g, i);
    return FPIsValid(g, i);
}

void FDP::parseFPName(const std::string& name, int& group, int& index)
{
    group = 0;
    index = 0;
    // Splits at the first '.'. A name with no dot, or a side that is not a number, leaves 0 for
    // that part, which FPIsValid rejects. For example, "3.5" gives 3 and 5, and "10.x" gives 10
    // and 0.
    size_t stop = name.find('.');
    if (stop == std::string::npos)
        return;
    std::string before = name.substr(0, stop);
    std::string after = name.substr(stop + 1);
    if (!parseInt(before.c_str(), group, nullptr))
        group = 0;
    if (!parseInt(after.c_str(), index, nullptr))
        index = 0;
}

std::string FDP::getFPName(int group, int index)
{
    // For valid keys this is the inverse of parseFPName: (3, 5) gives "3.5".
    return std::to_string(group) + "." + std::to_string(index);
}

int FDP::getPointType(int group, int index)
{
    if (!FPIsValid(group, index))
        return -1;
    // Returns -1 for invalid keys, the same value as for unclassified points.
    return pointTypes[group - kFirstGroup][index - 1];
}

int FDP::getMirrorPointIndex(int group, int index)
{
    if (!FPIsValid(group, index))
        return -1;
    // The partner tables are symmetric: (3, 7) gives 12 and (3, 12) gives 7. A centre-line point
    // maps to itself; for example, (2, 1) gives 1.
    return mirrorPoints[group - kFirstGroup][index - 1];
}

void FDP::print() const
{
    if (!m_initialized) {
        std::printf("FDP::Print: FDP structure not initialized.\n");
        return;
    }
    std::printf("defined FDP:\n");
    for (int g = kFirstGroup; g <= kLastGroup; ++g) {
        for (int i = 1; i <= groupSize(g); ++i) {
            const FeaturePoint& p = m_groups[g][i - 1];
            if (p.defined)
                std::printf("fdp: %d.%d %.3f %.3f %.3f\n", g, i, p.pos[0], p.pos[1], p.pos[2]);
        }
    }
    std::printf("\n\n");
}

// Feature-point file.

int FDP::readFromFile(const char* path)
{
    const char* name = path ? path : "";
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        std::printf("FDP::readFromFile: Could not open the FDP file %s! (file missing?)\n", name);
        return 0;
    }

    std::string text;
    char buffer[4096];
    size_t n;
    // The whole file is read into memory first; a read error discards it and returns 0.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) {
        std::printf("FDP::readFromFile: Could not read the FDP file %s!\n", name);
        return 0;
    }

    // Lines end at a line feed; the last one may lack it.
    std::vector<std::string> lines;
    // A trailing line feed adds no empty last line, and a carriage return before a line feed stays
    // in the line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    size_t next = 0;
    // The header search skips lines of at most one character and lines that start with '#'. The
    // first other line must contain "1.0" somewhere.
    while (next < lines.size() && (lines[next].size() <= 1 || lines[next][0] == '#'))
        ++next;
    std::vector<PointLine> points;
    // A file with no such line, for example an empty one or one with only comments, yields no
    // points and still returns 1.
    if (next < lines.size()) {
        if (lines[next].find("1.0") == std::string::npos) {
            std::printf("Error 072\nFDP file format error: wrong version!");
            return 0;
        }
        // The whole body is checked before the set changes.
        for (size_t k = next + 1; k < lines.size(); ++k) {
            PointLine pl;
            LineKind kind = parsePointLine(lines[k], pl);
            if (kind == LineKind::Bad) {
                std::printf("FDP::readFromFile: Invalid feature point on line %zu of the FDP file %s!\n", k + 1,
                            name);
                return 0;
            }
            if (kind == LineKind::Point)
                points.push_back(pl);
        }
    }

    bool missingReference = false;
    for (const PointLine& pl : points) {
        // A point with all three coordinates below -9999 is skipped, so it keeps its current
        // state.
        if (pl.xyz[0] < -9999.0f && pl.xyz[1] < -9999.0f && pl.xyz[2] < -9999.0f)
            continue;
        // Points are written over the current set without a reset first, so points missing from
        // the file keep their old values.
        setFPPos(pl.group, pl.index, pl.xyz);
        // Any point without a reference makes the result -1, but all points are still stored.
        if (!pl.hasReference)
            missingReference = true;
        else if (pl.surface < 0)
            setFPSurfVert(pl.group, pl.index, "", -1);
        else
            setFPSurfVert(pl.group, pl.index, std::to_string(pl.surface), pl.vertex);
    }
    // m_path changes only on success.
    m_path = name;
    return missingReference ? -1 : 1;
}

void FDP::saveToFile() const
{
    // An unopenable path is skipped without a message. Only defined points are written, without
    // surface.vertex, so reading the file back returns -1.
    FILE* f = std::fopen(m_path.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "# FDP file.\n");
    // readFromFile looks for the "1.0" in this header line.
    std::fprintf(f, "1.0 %s 0 0 0 0 0 0\n", m_path.c_str());
    for (int g = kFirstGroup; g <= kLastGroup; ++g) {
        for (int i = 1; i <= groupSize(g); ++i) {
            const FeaturePoint& p = m_groups[g][i - 1];
            if (p.defined)
                std::fprintf(f, "    %d.%d %g %g %g \n", g, i, p.pos[0], p.pos[1], p.pos[2]);
        }
    }
    std::fclose(f);
}

void FDP::saveToFile(const char* path)
{
    m_path = path ? path : "";
    saveToFile();
}

void FDP::createNewFile(const char* path)
{
    std::printf("FDP::CreateNewFile: Creating a new fdp file\n");
    if (FILE* f = path ? std::fopen(path, "w") : nullptr) {
        std::fprintf(f, "# FDP file, created by Kelvane.\n");
        std::fprintf(f, "1.0 %s 0 0 0 0 0 0\n", path);
        std::fclose(f);
    }
    // The new file holds only the header, so reading it back adds no points and records the path;
    // existing points keep their values. If the file could not be created, the read fails and
    // prints its own message.
    readFromFile(path);
}

// Text helpers.

char* getNextNumberString(char* text, char* rest)
{
    if (!text)
        return text;
    // Skips leading whitespace. The token ends at the next whitespace character, which is
    // overwritten with a terminator.
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    char* end = text;
    while (*end && !std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    // When no whitespace follows the token, rest becomes empty.
    if (*end == '\0') {
        if (rest)
            rest[0] = '\0';
        return text;
    }
    *end = '\0';
    if (rest)
        std::memmove(rest, end + 1, std::strlen(end + 1) + 1);
    return text;
}

float getNextNumber(char* text, char* rest)
{
    // A token that is not a number gives 0, because strtod stops at the first character it cannot
    // use.
    return static_cast<float>(std::strtod(getNextNumberString(text, rest), nullptr));
}

}  // namespace OrlithSDK
