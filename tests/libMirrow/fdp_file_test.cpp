/*
 * Tests reading, refusing, saving and creating FDP point files. Each read test writes text into a
 * temporary directory, calls readFromFile while capturing stdout, and checks the returned code.
 * The code is 1 for a complete file, -1 when some point lacks a surface reference, and 0 for a
 * refused or missing file. definedCount then checks that exactly the expected points became
 * defined. The save tests check the written bytes, then read them back through the same reader.
 */
#include "FDP.h"

#include "fixtures/FdpFileWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using OrlithSDK::FDP;
using fixtures::FdpFileWriter;
using fixtures::TempDir;

namespace {

// One point an accepted file should define: its group and index, its position, and the surface
// name and vertex split out of the point's reference.
struct Expected {
    int group, index;
    float x, y, z;
    std::string surf;
    int vert;
};

// Counts the defined points over every valid group (2 to 15) and index (1 to groupSize). Matching
// it against the expected list shows that no point beyond those listed was defined.
int definedCount(const FDP& set)
{
    int n = 0;
    for (int g = 2; g <= 15; ++g)
        for (int i = 1; i <= FDP::groupSize(g); ++i)
            n += set.FPIsDefined(g, i) ? 1 : 0;
    return n;
}

// Reads in binary mode so that saved line ends are compared byte for byte.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The result is readFromFile's expected return code: 1 when every point carried a reference, -1
// when at least one did not.
struct ReadCase {
    const char* name;
    std::string text;
    int result;
    std::vector<Expected> points;  // every point the file defines
};

// Lets gtest name a failing case instead of dumping its file text.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class FdpFileRead : public ::testing::TestWithParam<ReadCase> {};

// Point 3.5 as read from "3.5 0.1 0.2 0.3 0.17": the reference splits at its full stop into
// surface "0" and vertex 17.
const Expected p35{3, 5, 0.1f, 0.2f, 0.3f, "0", 17};

}  // namespace

TEST_P(FdpFileRead, ReadsWhatTheFileHolds)
{
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.writeText("case.fdp", c.text);
    FDP set;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(set.readFromFile(path.c_str()), c.result);
    // Accepted files, including those returning -1, must print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The path is recorded for both 1 and -1 results.
    EXPECT_EQ(set.getPath(), path);
    EXPECT_EQ(definedCount(set), static_cast<int>(c.points.size()));
    for (const Expected& e : c.points) {
        SCOPED_TRACE(FDP::getFPName(e.group, e.index));
        const OrlithSDK::FeaturePoint& p = set.getFP(e.group, e.index);
        EXPECT_EQ(p.defined, 1);
        EXPECT_FLOAT_EQ(p.pos[0], e.x);
        EXPECT_FLOAT_EQ(p.pos[1], e.y);
        EXPECT_FLOAT_EQ(p.pos[2], e.z);
        EXPECT_EQ(p.surf, e.surf);
        EXPECT_EQ(p.vert, e.vert);
    }
    // The reading constructor is initialised only by a complete file.
    FDP constructed(path.c_str());
    // A -1 read still defines points but leaves a constructed set uninitialised.
    EXPECT_EQ(constructed.isInitialized(), c.result == 1);
}

// The cases pin down the parser. For example, "007.4" gives surface "7" and vertex 4, and "-1.-1"
// gives an empty surface and vertex -1. A point whose three coordinates are all below -9999 is
// skipped, while -9999 itself is kept. A comment character anywhere drops the whole line, a later
// line for the same point overwrites an earlier one, and text after the reference is ignored.
INSTANTIATE_TEST_SUITE_P(
    Files, FdpFileRead,
    ::testing::Values(
        ReadCase{"Empty", "", 1, {}},
        ReadCase{"OnlyComments", "# one\n# two\n", 1, {}},
        ReadCase{"VersionOnly", FdpFileWriter().comment("c").version().text(), 1, {}},
        ReadCase{"PointWithReference", FdpFileWriter().comment("c").version().line("3.5 0.1 0.2 0.3 0.17").text(), 1,
                 {p35}},
        ReadCase{"LoneCarriageReturnBeforeVersion", "\r\n1.0\n3.5 0.1 0.2 0.3 0.17\n", 1, {p35}},
        ReadCase{"VersionEleven", "11.0\n3.5 0.1 0.2 0.3 0.17\n", 1, {p35}},
        ReadCase{"CarriageReturnLineEnds",
                 FdpFileWriter().lineEnd("\r\n").version().line("3.5 0.1 0.2 0.3 0.17").text(), 1, {p35}},
        ReadCase{"NoFinalLineEnd",
                 FdpFileWriter().version().line("3.5 0.1 0.2 0.3 0.17").noFinalLineEnd().text(), 1, {p35}},
        ReadCase{"NegativeSurfaceMeansNoVertex", "1.0\n3.5 0.1 0.2 0.3 -1.-1\n", 1,
                 {{3, 5, 0.1f, 0.2f, 0.3f, "", -1}}},
        ReadCase{"SurfaceNameIsItsNumber", "1.0\n3.5 0.1 0.2 0.3 007.4\n4.1 1 2 3 +2.3\n", 1,
                 {{3, 5, 0.1f, 0.2f, 0.3f, "7", 4}, {4, 1, 1, 2, 3, "2", 3}}},
        ReadCase{"AnySeparatorCharacter", "1.0\n3,5 0.1 0.2 0.3 0.17\n", 1, {p35}},
        ReadCase{"MissingReference", "1.0\n3.5 0.1 0.2 0.3\n2.1 1 2 3 1.2\n", -1,
                 {{3, 5, 0.1f, 0.2f, 0.3f, "", -1}, {2, 1, 1, 2, 3, "1", 2}}},
        ReadCase{"NumberWithoutFullStopIsNoReference", "1.0\n3.5 0.1 0.2 0.3 17\n", -1,
                 {{3, 5, 0.1f, 0.2f, 0.3f, "", -1}}},
        ReadCase{"AllBelowMinus9999Skipped", "1.0\n3.5 -10000 -10000 -10000 0.1\n3.6 -10000 -10000 -10000\n", 1,
                 {}},
        ReadCase{"Minus9999Kept", "1.0\n3.5 -9999 -9999 -9999 0.17\n3.6 -10000 -10000 0 0.2\n", 1,
                 {{3, 5, -9999, -9999, -9999, "0", 17}, {3, 6, -10000, -10000, 0, "0", 2}}},
        ReadCase{"CommentSkipsWholePointLine", "1.0\n3.5 0.1 0.2 0.3 0.17 # later\n", 1, {}},
        ReadCase{"SkippedBodyLines", "1.0\n\n    \n\t\n\r\nleft eye 1 2 3\nX.1 0 0 0\n3.5 0.1 0.2 0.3 0.17\n", 1,
                 {p35}},
        ReadCase{"LeadingBlanksAndExtraText", "1.0\n    3.5   0.1\t0.2 0.3   0.17 trailing\n", 1, {p35}},
        ReadCase{"LaterLineWins", "1.0\n3.5 9 9 9 1.1\n3.5 0.1 0.2 0.3 0.17\n", 1, {p35}},
        ReadCase{"EveryGroupEnds", "1.0\n2.14 1 1 1 0.1\n12.47 2 2 2 0.2\n15.17 3 3 3 0.3\n", 1,
                 {{2, 14, 1, 1, 1, "0", 1}, {12, 47, 2, 2, 2, "0", 2}, {15, 17, 3, 3, 3, "0", 3}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

namespace {

// The message is an expected prefix of what the refused read prints.
struct RefusedCase {
    const char* name;
    std::string text;
    std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.name;
}

class FdpFileRefused : public ::testing::TestWithParam<RefusedCase> {};

// The offending line number follows this text, so only the prefix is compared.
const char* const kBadLine = "FDP::readFromFile: Invalid feature point on line ";

}  // namespace

// Point 2.1 is defined beforehand. A refused read must leave it, the empty path and the defined
// count of 1 exactly as they were.
TEST_P(FdpFileRefused, LeavesTheSetUnchanged)
{
    const RefusedCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.writeText("bad.fdp", c.text);
    FDP set;
    set.setFPPos(2, 1, 0.5f, 0.5f, 0.5f);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(set.readFromFile(path.c_str()), 0);
    // rfind with position 0 returns 0 only when the output starts with the message.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind(c.message, 0), 0u);
    EXPECT_EQ(set.getPath(), "");
    EXPECT_EQ(definedCount(set), 1);
    EXPECT_EQ(set.getFPPos(2, 1)[0], 0.5f);
    EXPECT_FALSE(FDP(path.c_str()).isInitialized());
}

// Only "1.0" and "11.0" are accepted as versions, and a line of spaces is taken as the version
// line. Points are checked for validity before the all-below-minus-9999 skip applies. A bad line
// after good ones still refuses the whole file, so no earlier point is applied.
INSTANTIATE_TEST_SUITE_P(
    Files, FdpFileRefused,
    ::testing::Values(
        RefusedCase{"WrongVersion", "# c\n2.0\n3.5 0.1 0.2 0.3 0.17\n",
                    "Error 072\nFDP file format error: wrong version!"},
        RefusedCase{"SpacesTakenAsVersion", "  \n1.0\n", "Error 072\nFDP file format error: wrong version!"},
        RefusedCase{"GroupBelowRange", "1.0\n1.1 0 0 0 0.1\n", kBadLine},
        RefusedCase{"GroupAboveRange", "1.0\n16.1 0 0 0 0.1\n", kBadLine},
        RefusedCase{"NegativeGroup", "1.0\n-3.5 0 0 0 0.1\n", kBadLine},
        RefusedCase{"IndexZero", "1.0\n3.0 0 0 0 0.1\n", kBadLine},
        RefusedCase{"IndexBeyondGroup", "1.0\n2.15 0 0 0 0.1\n", kBadLine},
        RefusedCase{"IndexBeyondLargestGroup", "1.0\n12.48 0 0 0 0.1\n", kBadLine},
        RefusedCase{"GroupOverflowsInt", "1.0\n99999999999.5 0 0 0 0.1\n", kBadLine},
        RefusedCase{"InvalidPointEvenWhenSkippable", "1.0\n16.1 -10000 -10000 -10000\n", kBadLine},
        RefusedCase{"BadLineAfterGoodOnes", "1.0\n3.6 0.1 0.2 0.3 0.17\n12.48 0 0 0 0.1\n", kBadLine},
        RefusedCase{"GroupOnly", "1.0\n3\n", kBadLine},
        RefusedCase{"TooFewCoordinates", "1.0\n3.5 0.1 0.2\n", kBadLine},
        RefusedCase{"CoordinateNotANumber", "1.0\n3.5 0.1 abc 0.3 0.17\n", kBadLine},
        RefusedCase{"CoordinateNotFinite", "1.0\n3.5 nan 0.2 0.3 0.17\n", kBadLine},
        RefusedCase{"ReferenceNotNumbers", "1.0\n3.5 0.1 0.2 0.3 x.y\n", kBadLine},
        RefusedCase{"ReferenceWithoutVertex", "1.0\n3.5 0.1 0.2 0.3 0.\n", kBadLine},
        RefusedCase{"VertexBelowMinusOne", "1.0\n3.5 0.1 0.2 0.3 0.-5\n", kBadLine}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A missing file prints one exact message, returns 0 and leaves the path unset; a null path also
// returns 0.
TEST(FdpFile, MissingFileIsReported)
{
    TempDir dir;
    const std::string path = dir.path() + "absent.fdp";
    FDP set;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(set.readFromFile(path.c_str()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "FDP::readFromFile: Could not open the FDP file " + path + "! (file missing?)\n");
    EXPECT_EQ(set.getPath(), "");
    EXPECT_EQ(set.readFromFile(nullptr), 0);
    EXPECT_FALSE(FDP(path.c_str()).isInitialized());
}

// Reading does not clear the set: point 13.17, set before the read and absent from the file, keeps
// its vertex 4.
TEST(FdpFile, ReaderKeepsPointsTheFileDoesNotMention)
{
    TempDir dir;
    const std::string path = dir.file("p.fdp");
    ASSERT_TRUE(FdpFileWriter().version().point(3, 5, 0.1f, 0.2f, 0.3f, 0, 17).save(path));
    FDP set;
    set.setFPSurfVert(13, 17, "1", 4);
    EXPECT_EQ(set.readFromFile(path.c_str()), 1);
    EXPECT_TRUE(set.FPIsDefined(13, 17));
    EXPECT_EQ(set.getFP(13, 17).vert, 4);
    EXPECT_EQ(set.getFP(3, 5).vert, 17);
}

// The header is a comment line, then "1.0", the path and six zeros. Each defined point follows in
// group order, indented four spaces and with a trailing space. A point with only a quality set is
// not defined, so it is not written.
TEST(FdpFile, SaveWritesHeaderAndDefinedPoints)
{
    TempDir dir;
    const std::string path = dir.file("out.fdp");
    FDP set;
    set.setFPPos(14, 2, 1.5f, -2.0f, 1e-7f);
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    set.setFPQuality(4, 4, 0.9f);  // not defined: not written
    set.saveToFile(path.c_str());
    EXPECT_EQ(set.getPath(), path);
    EXPECT_EQ(readAll(path), "# FDP file.\n1.0 " + path +
                                 " 0 0 0 0 0 0\n    3.5 0.1 0.2 0.3 \n    14.2 1.5 -2 1e-07 \n");

    // Written points carry no surface reference.
    FDP back;
    // The saved lines have no reference, so the read returns -1.
    EXPECT_EQ(back.readFromFile(path.c_str()), -1);
    EXPECT_EQ(definedCount(back), 2);
    EXPECT_FLOAT_EQ(back.getFPPos(14, 2)[1], -2.0f);
}

// A save that cannot open its file prints nothing but still records the new path.
TEST(FdpFile, SaveToUnwritablePathWritesNothing)
{
    TempDir dir;
    const std::string path = dir.path() + "missing/dir/out.fdp";
    FDP set;
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    ::testing::internal::CaptureStdout();
    set.saveToFile(path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(set.getPath(), path);
    EXPECT_FALSE(std::ifstream(path).good());
}

// A path longer than 360 characters must survive whole through the reading constructor, getPath
// and saveToFile.
TEST(FdpFile, LongPathsAreKeptWhole)
{
    TempDir dir;
    const std::string longDir = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(120, 'f');
    const std::string path = dir.file(longDir + "/model.fdp");
    ASSERT_GT(path.size(), 360u);
    ASSERT_TRUE(FdpFileWriter().version(path).point(3, 5, 0.1f, 0.2f, 0.3f, 0, 17).save(path));

    FDP set(path.c_str());
    EXPECT_TRUE(set.isInitialized());
    EXPECT_EQ(set.getPath(), path);

    const std::string copyPath = dir.file(longDir + "/copy.fdp");
    set.saveToFile(copyPath.c_str());
    EXPECT_EQ(set.getPath(), copyPath);
    FDP back;
    // The copy was written without references, hence -1, while the path is still stored.
    EXPECT_EQ(back.readFromFile(copyPath.c_str()), -1);
    EXPECT_EQ(back.getPath(), copyPath);
    EXPECT_FLOAT_EQ(back.getFPPos(3, 5)[2], 0.3f);
}

// createNewFile prints a notice, writes a header and reads the file back. That read keeps points
// already in the set, and a fresh set reading the file gets result 1 with nothing defined.
TEST(FdpFile, CreateNewFileWritesHeaderAndReadsItBack)
{
    TempDir dir;
    const std::string path = dir.file("new.fdp");
    FDP set;
    set.setFPPos(3, 5, 0.1f, 0.2f, 0.3f);
    ::testing::internal::CaptureStdout();
    set.createNewFile(path.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FDP::CreateNewFile: Creating a new fdp file\n");
    EXPECT_EQ(set.getPath(), path);
    EXPECT_TRUE(set.FPIsDefined(3, 5));  // the read leaves the points alone
    const std::string text = readAll(path);
    EXPECT_EQ(text.rfind("# FDP file, created by ", 0), 0u);
    EXPECT_NE(text.find("\n1.0 " + path + " 0 0 0 0 0 0\n"), std::string::npos);
    FDP fresh;
    EXPECT_EQ(fresh.readFromFile(path.c_str()), 1);
    EXPECT_EQ(definedCount(fresh), 0);
}
