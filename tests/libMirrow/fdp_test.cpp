/*
 * Tests the fixed layout of the feature point set and the behaviour of a set instance. The static
 * part covers the fourteen group sizes totalling 205 points, each point's side type and mirror
 * partner (checked against the sides table), and the validity and parsing of names. The instance
 * tests cover defaults, setters by number and by name, access outside the set, reset, copying,
 * printing and the token helpers.
 */
#include "FDP.h"

#include "fixtures/FdpFileWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using OrlithSDK::FDP;
using OrlithSDK::FeaturePoint;

namespace {

// One group's classification. Left points have type 1, right points type 3 and centre points type
// 2, which mirror to themselves. Every left or right point must appear in a pair naming its mirror
// partner.
struct Side {
    int group;
    std::vector<int> left, right, centre;
    std::vector<std::pair<int, int>> pairs;  // left, right
};

// Inclusive stepped range: range(1, 13, 2) gives 1, 3, 5, 7, 9, 11, 13.
std::vector<int> range(int from, int to, int step = 1)
{
    std::vector<int> v;
    for (int i = from; i <= to; i += step)
        v.push_back(i);
    return v;
}

// Pairs each odd index with the next: neighbourPairs(3) gives (1,2), (3,4), (5,6).
std::vector<std::pair<int, int>> neighbourPairs(int count)
{
    std::vector<std::pair<int, int>> v;
    for (int k = 1; k <= count; ++k)
        v.push_back({2 * k - 1, 2 * k});
    return v;
}

// The classification of the face's sides, written as lists of points and
// left-right pairs; every point not listed is unclassified.
const std::vector<Side>& sides()
{
    // The table has one entry for each group from 2 to 15. Groups with empty lists are wholly
    // unclassified. Partners need not be neighbours: in group 3, point 7 pairs with 12 and point
    // 11 with 8.
    static const std::vector<Side> table = {
        {2, {4, 6, 8}, {5, 7, 9}, {1, 2, 3}, {{4, 5}, {6, 7}, {8, 9}}},
        {3, range(1, 13, 2), range(2, 14, 2), {}, {{1, 2}, {3, 4}, {5, 6}, {7, 12}, {9, 10}, {11, 8}, {13, 14}}},
        {4, {1, 3, 5}, {2, 4, 6}, {}, {{1, 2}, {3, 4}, {5, 6}}},
        {5, {}, {}, {}, {}},
        {6, {}, {}, {}, {}},
        {7, {}, {}, {}, {}},
        {8, {3, 5, 7, 10}, {4, 6, 8, 9}, {1, 2}, {{3, 4}, {5, 6}, {7, 8}, {10, 9}}},
        {9, {1, 5}, {2, 4}, {3, 15}, {{1, 2}, {5, 4}}},
        {10, range(1, 23, 2), range(2, 24, 2), {}, neighbourPairs(12)},
        {11, {}, {}, {}, {}},
        {12, {5, 7, 9, 11}, {6, 8, 10, 12}, {}, {{5, 10}, {7, 12}, {9, 6}, {11, 8}}},
        {13, range(1, 15, 2), range(2, 16, 2), {17}, neighbourPairs(8)},
        {14, {1, 3, 5, 7, 10, 11, 14, 16, 18, 20}, {2, 4, 6, 8, 9, 12, 13, 15, 17, 19}, range(21, 25),
         {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {10, 9}, {11, 12}, {14, 13}, {16, 15}, {18, 17}, {20, 19}}},
        {15, {}, {}, {}, {}},
    };
    return table;
}

// Linear search, enough for lists of at most a dozen entries.
bool contains(const std::vector<int>& v, int x)
{
    for (int y : v)
        if (y == x)
            return true;
    return false;
}

}  // namespace

// Group sizes for groups 2 to 15 in order; groupSize returns 0 for groups 1 and 16.
TEST(FDPSet, GroupSizesAddUpTo205Points)
{
    const int expected[] = {14, 14, 6, 4, 4, 1, 10, 15, 24, 6, 47, 17, 26, 17};
    int total = 0;
    for (int g = 2; g <= 15; ++g) {
        EXPECT_EQ(FDP::groupSize(g), expected[g - 2]) << "group " << g;
        total += FDP::groupSize(g);
    }
    EXPECT_EQ(total, 205);
    EXPECT_EQ(FDP::groupSize(1), 0);
    EXPECT_EQ(FDP::groupSize(16), 0);
}

// Derives each point's expected type and mirror from the sides table. partner.at throws if a
// listed side point has no pair, so the table itself stays consistent.
TEST(FDPSet, PointTypeAndMirrorOfEveryPoint)
{
    int seen = 0;
    for (const Side& s : sides()) {
        std::map<int, int> partner;
        for (auto [l, r] : s.pairs) {
            partner[l] = r;
            partner[r] = l;
        }
        for (int i = 1; i <= FDP::groupSize(s.group); ++i) {
            SCOPED_TRACE(FDP::getFPName(s.group, i));
            ++seen;
            // Unlisted points keep -1 for both type and mirror.
            int type = -1;
            int mirror = -1;
            if (contains(s.left, i)) {
                type = 1;
                mirror = partner.at(i);
            } else if (contains(s.right, i)) {
                type = 3;
                mirror = partner.at(i);
            } else if (contains(s.centre, i)) {
                type = 2;
                mirror = i;
            }
            EXPECT_EQ(FDP::getPointType(s.group, i), type);
            EXPECT_EQ(FDP::getMirrorPointIndex(s.group, i), mirror);
            if (type == 1 || type == 3) {
                // The partner lies on the other side and mirrors back.
                EXPECT_EQ(FDP::getPointType(s.group, mirror), 4 - type);
                EXPECT_EQ(FDP::getMirrorPointIndex(s.group, mirror), i);
            }
        }
    }
    // 205 shows the table walked every point of every group.
    EXPECT_EQ(seen, 205);
}

// These include point 7.2, since group 7 has one point, and 12.48, since group 12 ends at 47.
TEST(FDPSet, PairsOutsideTheSetAreNeitherValidNorClassified)
{
    const std::vector<std::pair<int, int>> outside = {{2, 15}, {1, 1}, {16, 1}, {0, 0}, {12, 48},
                                                      {15, 0}, {7, 2}, {-3, 1}, {2, -1}};
    for (auto [g, i] : outside) {
        SCOPED_TRACE(FDP::getFPName(g, i));
        EXPECT_FALSE(FDP::FPIsValid(g, i));
        EXPECT_EQ(FDP::getPointType(g, i), -1);
        EXPECT_EQ(FDP::getMirrorPointIndex(g, i), -1);
    }
    EXPECT_TRUE(FDP::FPIsValid(12, 47));
    EXPECT_TRUE(FDP::FPIsValid(2, 1));
    EXPECT_TRUE(FDP::FPIsValid(15, 17));
}

TEST(FDPSet, NamesRoundTripAndParse)
{
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            const std::string name = FDP::getFPName(g, i);
            int pg = 0, pi = 0;
            // Fills group and index from the name's digits.
            FDP::parseFPName(name, pg, pi);
            EXPECT_EQ(pg, g);
            EXPECT_EQ(pi, i);
            EXPECT_TRUE(FDP::FPIsValid(name));
        }
    }
    EXPECT_EQ(FDP::getFPName(10, 12), "10.12");
    EXPECT_EQ(FDP::getFPName(3, 5), "3.5");

    struct Case {
        const char* name;
        int group, index;
        bool valid;
    };
    // The cases show that a leading blank or plus sign is accepted and "3.05" parses as index 5.
    // Parsing stops after the index in "3.5.7". A name without a full stop sets both outputs to 0.
    // An overflowing group gives 0 while the index is still read, and "-2.1" parses but is not
    // valid.
    const Case cases[] = {
        {"10.3", 10, 3, true},     {" 3.05", 3, 5, true},   {"+3.5", 3, 5, true},   {"12.48", 12, 48, false},
        {"-2.1", -2, 1, false},    {"3", 0, 0, false},      {"", 0, 0, false},      {"a.b", 0, 0, false},
        {"3.5.7", 3, 5, true},     {"99999999999.1", 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int g = -7, i = -7;
        FDP::parseFPName(c.name, g, i);
        EXPECT_EQ(g, c.group);
        EXPECT_EQ(i, c.index);
        EXPECT_EQ(FDP::FPIsValid(std::string(c.name)), c.valid);
    }
}

// A new set is initialised, not normalised and pathless, and every point is undefined with quality
// -1 and vertex -1.
TEST(FDPSet, NewSetHoldsOnlyUndefinedPoints)
{
    FDP set;
    EXPECT_TRUE(set.isInitialized());
    EXPECT_FALSE(set.isNormalized());
    EXPECT_EQ(set.getPath(), "");
    for (int g = 2; g <= 15; ++g) {
        for (int i = 1; i <= FDP::groupSize(g); ++i) {
            const FeaturePoint& p = set.getFP(g, i);
            EXPECT_EQ(p.defined, 0);
            EXPECT_EQ(p.detected, 0);
            EXPECT_EQ(p.quality, -1.0f);
            EXPECT_EQ(p.vert, -1);
            EXPECT_TRUE(p.surf.empty());
            EXPECT_EQ(p.pos[0], 0.0f);
            std::string surf = "untouched";
            int vert = 42;
            // For an undefined point the call returns false and leaves both outputs untouched.
            EXPECT_FALSE(set.getFPSurfVert(g, i, surf, vert));
            EXPECT_EQ(surf, "untouched");
            EXPECT_EQ(vert, 42);
        }
    }
}

TEST(FDPSet, SettersChangeOnlyTheirFields)
{
    FDP set;
    // Setting a position marks the point defined.
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    EXPECT_TRUE(set.FPIsDefined(3, 5));
    EXPECT_EQ(set.getFPPos(3, 5)[1], 0.2f);
    std::string surf = "x";
    int vert = 5;
    // A defined point without a vertex also returns false, but it does overwrite the outputs with
    // an empty surface and -1.
    EXPECT_FALSE(set.getFPSurfVert(3, 5, surf, vert));  // defined, but no vertex yet
    EXPECT_EQ(surf, "");
    EXPECT_EQ(vert, -1);

    // Setting a surface and vertex alone is enough to define the point.
    set.setFPSurfVert(4, 2, "0", 17);
    EXPECT_TRUE(set.FPIsDefined(4, 2));
    EXPECT_TRUE(set.getFPSurfVert(4, 2, surf, vert));
    EXPECT_EQ(surf, "0");
    EXPECT_EQ(vert, 17);

    // Quality is stored without defining the point.
    set.setFPQuality(2, 1, 0.75f);
    EXPECT_EQ(set.getFPQuality(2, 1), 0.75f);
    EXPECT_FALSE(set.FPIsDefined(2, 1));

    const float xyz[3] = {1.0f, 2.0f, 3.0f};
    set.setFPPos(15, 17, xyz);
    EXPECT_EQ(set.getFP(15, 17).pos[2], 3.0f);

    FeaturePoint p;
    p.pos[0] = 9.0f;
    p.defined = 1;
    p.detected = 1;
    p.quality = 0.5f;
    p.vert = 3;
    p.surf = "1";
    set.setFP(9, 15, p);
    const FeaturePoint& q = set.getFP(9, 15);
    EXPECT_EQ(q.pos[0], 9.0f);
    EXPECT_EQ(q.detected, 1);
    EXPECT_EQ(q.quality, 0.5f);
    EXPECT_EQ(q.vert, 3);
    EXPECT_EQ(q.surf, "1");
    // Copying a point onto itself keeps its surface string.
    set.setFP(9, 15, set.getFP(9, 15));  // onto itself
    EXPECT_EQ(set.getFP(9, 15).surf, "1");

    // Detection code marks points through the reference of a const set.
    const FDP& view = set;
    view.getFP(3, 6).detected = 1;
    EXPECT_TRUE(set.FPIsDetected(3, 6));
}

// Each name-based overload reaches the same point as its numeric form, for example "12.47" and
// (12, 47).
TEST(FDPSet, ByNameFormsAddressTheSamePoints)
{
    FDP set;
    set.setFPPos("3.5", 0.1f, 0.2f, 0.3f);
    const float xyz[3] = {4.0f, 5.0f, 6.0f};
    set.setFPPos("10.24", xyz);
    set.setFPQuality("12.47", 0.25f);
    set.setFPSurfVert("2.14", "3", 8);
    FeaturePoint p;
    p.defined = 1;
    p.detected = 1;
    set.setFP("7.1", p);

    EXPECT_EQ(set.getFPPos(3, 5)[2], 0.3f);
    EXPECT_EQ(set.getFPPos("3.5")[0], 0.1f);
    EXPECT_EQ(set.getFP("10.24").pos[1], 5.0f);
    EXPECT_EQ(set.getFPQuality("12.47"), 0.25f);
    EXPECT_EQ(set.getFPQuality(12, 47), 0.25f);
    std::string surf;
    int vert = 0;
    EXPECT_TRUE(set.getFPSurfVert("2.14", surf, vert));
    EXPECT_EQ(vert, 8);
    EXPECT_TRUE(set.FPIsDefined(std::string("7.1")));
    EXPECT_TRUE(set.FPIsDetected(std::string("7.1")));
    EXPECT_FALSE(set.FPIsDefined(std::string("3.6")));
}

// Setters given invalid groups, indexes, names or a null name change no real point.
TEST(FDPSet, AccessOutsideTheSetChangesNothing)
{
    FDP set;
    const FDP before(set);
    set.setFPPos(16, 1, 1.0f, 1.0f, 1.0f);
    set.setFPPos(2, 15, 1.0f, 1.0f, 1.0f);
    set.setFPPos("3", 1.0f, 1.0f, 1.0f);
    set.setFPPos(static_cast<const char*>(nullptr), 1.0f, 1.0f, 1.0f);
    set.setFPQuality(1, 1, 0.5f);
    set.setFPSurfVert("12.48", "0", 1);
    // For an invalid pair, getFP hands out a scratch point that is reset on each access, so writes
    // through it do not stick.
    FeaturePoint& scratch = set.getFP(0, 0);
    scratch.defined = 1;
    scratch.pos[0] = 7.0f;
    EXPECT_FALSE(set.FPIsDefined(0, 0));  // a later access starts from a default point again
    EXPECT_EQ(set.getFPQuality(16, 1), -1.0f);
    EXPECT_FALSE(set.FPIsDefined(std::string("no name")));
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            EXPECT_EQ(set.getFP(g, i).defined, 0) << FDP::getFPName(g, i);
}

// reset clears the position, surface, vertex and defined flag, but keeps the detected flag and
// quality. The set stays initialised and not normalised.
TEST(FDPSet, ResetKeepsDetectionAndQuality)
{
    FDP set;
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    set.setFPSurfVert(3, 5, "0", 17);
    set.getFP(3, 5).detected = 1;
    set.setFPQuality(3, 5, 0.8f);
    set.reset();
    const FeaturePoint& p = set.getFP(3, 5);
    EXPECT_EQ(p.defined, 0);
    EXPECT_EQ(p.pos[0], 0.0f);
    EXPECT_EQ(p.pos[1], 0.0f);
    EXPECT_EQ(p.pos[2], 0.0f);
    EXPECT_EQ(p.vert, -1);
    EXPECT_EQ(p.surf, "");
    EXPECT_EQ(p.detected, 1);
    EXPECT_EQ(p.quality, 0.8f);
    EXPECT_TRUE(set.isInitialized());
    EXPECT_FALSE(set.isNormalized());
}

TEST(FDPSet, CopiesAreDeepAndCarryPathAndFlags)
{
    // A set read from a file lacking surface references is not initialised but
    // has its path.
    fixtures::TempDir dir;
    const std::string path = dir.file("copy_source.fdp");
    ASSERT_TRUE(fixtures::FdpFileWriter().version().line("3.5 0.1 0.2 0.3").save(path));
    FDP source(path.c_str());
    ASSERT_FALSE(source.isInitialized());
    source.setFPSurfVert(8, 10, "2", 99);

    // Copy construction carries the path and the uninitialised flag with the points.
    FDP copy(source);
    EXPECT_EQ(copy.getPath(), path);
    EXPECT_FALSE(copy.isInitialized());
    EXPECT_EQ(copy.getFPPos(3, 5)[0], 0.1f);
    EXPECT_EQ(copy.getFP(8, 10).surf, "2");

    FDP assigned;
    assigned.setFPPos(2, 1, 1.0f, 1.0f, 1.0f);
    // Assignment replaces earlier content, so 2.1 is no longer defined.
    assigned = source;
    EXPECT_EQ(assigned.getPath(), path);
    EXPECT_FALSE(assigned.isInitialized());
    EXPECT_FALSE(assigned.FPIsDefined(2, 1));
    EXPECT_EQ(assigned.getFP(8, 10).vert, 99);

    // Later changes to the source must not reach either copy, so the points are copied deeply.
    source.setFPPos(3, 5, 9.0f, 9.0f, 9.0f);
    source.getFP(8, 10).surf = "changed";
    EXPECT_EQ(copy.getFPPos(3, 5)[0], 0.1f);
    EXPECT_EQ(assigned.getFP(8, 10).surf, "2");

    FDP& self = assigned;
    // Self-assignment must keep the path and every point intact.
    assigned = self;
    EXPECT_EQ(assigned.getPath(), path);
    EXPECT_EQ(assigned.getFP(8, 10).surf, "2");
    EXPECT_EQ(assigned.getFPPos(3, 5)[1], 0.2f);
}

// Defined points print in group order with three decimals, followed by two blank lines.
TEST(FDPSet, PrintListsDefinedPoints)
{
    FDP set;
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    set.setFPPos(2, 1, 1.0f, 2.0f, 3.0f);
    ::testing::internal::CaptureStdout();
    set.print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "defined FDP:\nfdp: 2.1 1.000 2.000 3.000\nfdp: 3.5 0.100 0.200 0.300\n\n\n");

    // Construction from a missing file leaves the set uninitialised, so print only reports that.
    FDP missing("/nonexistent/dir/none.fdp");
    ::testing::internal::CaptureStdout();
    missing.print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FDP::Print: FDP structure not initialized.\n");
}

// getNextNumberString skips leading blanks or tabs, returns the next token and writes the text
// after the following separators into rest. An empty input gives an empty token and an empty rest.
TEST(FDPTextHelpers, CutTheNextToken)
{
    struct Case {
        const char* text;
        const char* token;
        const char* rest;
    };
    const Case cases[] = {
        {"  1.5 2.5 rest", "1.5", "2.5 rest"},
        {"\t-3\tx", "-3", "x"},
        {"last", "last", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text is copied into a writable buffer, and rest starts as junk to show it is always
        // overwritten.
        char text[64];
        char rest[64] = "junk";
        std::strcpy(text, c.text);
        EXPECT_STREQ(OrlithSDK::getNextNumberString(text, rest), c.token);
        EXPECT_STREQ(rest, c.rest);
    }
    char text[] = " 0.25 next";
    char rest[16];
    EXPECT_EQ(OrlithSDK::getNextNumber(text, rest), 0.25f);
    EXPECT_STREQ(rest, "next");
}
