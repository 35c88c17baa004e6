// The configuration reader: FileIO's text helpers, reading a .cfg file into
// OrlithSettings, counting face-model units, and the log file.
#include "FileIO.h"
#include "OrlithSettings.h"

#include "fixtures/CfgWriter.h"
#include "fixtures/FaceModelWriter.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace OrlithSDK;
using fixtures::CfgWriter;
using fixtures::FaceModelWriter;
using fixtures::TempDir;

namespace {

// Gives the working directory, or an empty string when getcwd fails (for example after the
// directory has been removed). The missing-model message checks below compare against this value.
std::string currentDir()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Works in another directory for the scope.
class CwdGuard {
public:
    // The old directory is captured before chdir so the destructor can return to it. A failed
    // chdir is recorded as a non-fatal failure, and the object is still built, so the destructor
    // still runs.
    explicit CwdGuard(const std::string& dir) : m_old(currentDir())
    {
        if (chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << dir;
    }
    // Restoring in the destructor also puts the process back when an ASSERT inside the guarded
    // scope returns early. If m_old is empty because getcwd failed, this chdir fails and is
    // reported.
    ~CwdGuard()
    {
        if (chdir(m_old.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << m_old;
    }

private:
    std::string m_old;
};

// Opened in binary mode so 0xFF and NUL bytes compare exactly. A file that does not exist yields
// no characters, so the result is an empty string.
std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The flush runs before the capture ends, so text still buffered in stdout is included. EXPECT
// checks made inside f count as usual.
std::string captureStdout(const std::function<void()>& f)
{
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// cvReleaseMat takes the address of a pointer, so the deleter passes its local copy. This lets
// List own the matrices made by the helpers below.
struct ListDeleter {
    void operator()(CvMat* m) const { cvReleaseMat(&m); }
};
using List = std::unique_ptr<CvMat, ListDeleter>;

// Builds a single-column CV_32FC1 matrix with one row per value. The tests seed lists with
// sentinel values this way, so they can see which rows the reader overwrote and which it left
// alone.
List floatList(std::vector<float> values)
{
    List m(cvCreateMat(int(values.size()), 1, CV_32FC1));
    for (size_t i = 0; i < values.size(); ++i)
        m->data.fl[i] = values[i];
    return m;
}

// Same as floatList but CV_32SC1, so negative integers such as -1 are stored as they are.
List intList(std::vector<int> values)
{
    List m(cvCreateMat(int(values.size()), 1, CV_32SC1));
    for (size_t i = 0; i < values.size(); ++i)
        m->data.i[i] = values[i];
    return m;
}

// Reads rows elements from data.fl, which assumes one column. A null matrix gives an empty vector.
std::vector<float> floatsOf(const CvMat* m)
{
    if (!m)
        return {};
    return std::vector<float>(m->data.fl, m->data.fl + m->rows);
}

// The integer counterpart of floatsOf; a null matrix gives an empty vector.
std::vector<int> intsOf(const CvMat* m)
{
    if (!m)
        return {};
    return std::vector<int>(m->data.i, m->data.i + m->rows);
}

}  // namespace

// ---------------------------------------------------------------------------
// FileIO

TEST(FileIOReadSetting, UnsignedValueFollowsTheFirstOccurrenceOfTheKey)
{
    // Each row gives the text, the key searched for, the expected return value and v afterwards. A
    // row ending in 7 shows that v was not written, even when the key was found.
    struct Case {
        const char* text;
        const char* key;
        bool found;
        unsigned value;  // starts at 7
    } cases[] = {
        {"lbf_nperturb_threads 4\nlbf_nperturb 8\n", "lbf_nperturb", true, 0},
        {"lbf_nperturb_threads 4\nlbf_nperturb 8\n", "lbf_nperturb_threads", true, 4},
        {"lbf_nperturb 8\nlbf_nperturb_threads 4\n", "lbf_nperturb", true, 8},
        {"process_eyes -1\n", "process_eyes", true, 4294967295u},
        {"use_onn = 2\n", "use_onn", true, 0},
        {"use_onn two\n", "use_onn", true, 0},
        {"use_onn \n\t  12abc\n", "use_onn", true, 12},
        {"use_onn 3\nuse_onn 1\n", "use_onn", true, 3},
        {"use_onn", "use_onn", true, 7},        // text ends: value kept
        {"use_onn   \n", "use_onn", true, 7},
        {"refine_ears 1\n", "use_onn", false, 7},
        {"", "use_onn", false, 7},
    };
    // Worked row: "lbf_nperturb" first matches inside "lbf_nperturb_threads 4". The text after the
    // match starts with "_threads", which is no number, so v becomes 0 rather than 8 and the
    // return is still true. Whitespace and newlines before a number are skipped, so "\n\t  12abc"
    // gives 12. "-1" wraps to 4294967295.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.text << "] " << c.key);
        unsigned v = 7;
        EXPECT_EQ(FileIO::read_setting(c.text, c.key, v), c.found);
        EXPECT_EQ(v, c.value);
    }
}

TEST(FileIOReadSetting, FloatAndWordValues)
{
    // The first match counts even inside a comment line: in the first row "is" follows the key, so
    // the value is 0. An exponent is parsed, so -2.5e1 gives -25. "=3" directly after the key is
    // no number, so the value is 0.
    struct FloatCase {
        const char* text;
        float value;  // starts at 9
    } floats[] = {
        {"# camera_focus is the focal length\ncamera_focus 2.5\n", 0.0f},
        {"camera_focus 2.5\n", 2.5f},
        {"camera_focus -2.5e1\n", -25.0f},
        {"camera_focus abc\n", 0.0f},
        {"camera_focus", 9.0f},
        {"camera_focus=3", 0.0f},
    };
    for (const FloatCase& c : floats) {
        SCOPED_TRACE(c.text);
        float v = 9.0f;
        // Every row contains the key, so the return is always true here. Only a text that ends
        // right after the key keeps the starting 9.
        EXPECT_TRUE(FileIO::read_setting(c.text, "camera_focus", v));
        EXPECT_FLOAT_EQ(v, c.value);
    }

    // The value is the next whitespace-delimited token, so "= data/" yields "=" and "trailing" is
    // ignored. Only whitespace after the key keeps "old" yet still reports found. The key is also
    // matched inside another entry's value, leaving "_x.wfm" as the token.
    struct WordCase {
        const char* text;
        bool found;
        const char* value;  // starts as "old"
    } words[] = {
        {"bdts_data_path data/bdts/ trailing\n", true, "data/bdts/"},
        {"bdts_data_path = data/\n", true, "="},
        {"bdts_data_path \n", true, "old"},
        {"pose_fitting_model bdts_data_path_x.wfm\n", true, "_x.wfm"},  // found inside a value
        {"log_filename a.log\n", false, "old"},
    };
    for (const WordCase& c : words) {
        SCOPED_TRACE(c.text);
        std::string v = "old";
        EXPECT_EQ(FileIO::read_setting(c.text, "bdts_data_path", v), c.found);
        EXPECT_EQ(v, c.value);
    }
}

TEST(FileIOReadSetting, ListsStopAtABadTokenAndKeepTheRestAtTheEnd)
{
    // Reading fills rows in order and stops at the first token that is no number. That row gets 0
    // and later rows keep -1. In the first row, 0.1 and 0.2 are stored, "word" writes 0 and ends
    // the list, and 4 is never read. Newlines separate values like spaces.
    struct FloatCase {
        const char* text;
        std::vector<float> expected;  // from eight times -1
    } floatCases[] = {
        {"smoothing_factors 0.1 0.2 word 4\n", {0.1f, 0.2f, 0, -1, -1, -1, -1, -1}},
        {"smoothing_factors 1 2 3", {1, 2, 3, -1, -1, -1, -1, -1}},
        {"smoothing_factors 1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"smoothing_factors\n1\n2", {1, 2, -1, -1, -1, -1, -1, -1}},
    };
    for (const FloatCase& c : floatCases) {
        SCOPED_TRACE(c.text);
        // The matrix's eight rows fix how many values are read, so the ninth value in the third
        // row is ignored.
        List l = floatList(std::vector<float>(8, -1.0f));
        EXPECT_TRUE(FileIO::read_settings_list_f32(c.text, "smoothing_factors", l.get()));
        EXPECT_EQ(floatsOf(l.get()), c.expected);
    }
    // When the key is absent, the reader returns false and leaves every row as it was.
    List untouched = floatList({5, 5});
    EXPECT_FALSE(FileIO::read_settings_list_f32("other 1 2", "smoothing_factors", untouched.get()));
    EXPECT_EQ(floatsOf(untouched.get()), (std::vector<float>{5, 5}));

    // 1, 0 and -1 are stored, then "x" writes 0 and stops the list. The fifth row keeps 9, and the
    // trailing 1 is not read.
    List flags = intList({9, 9, 9, 9, 9});
    EXPECT_TRUE(FileIO::read_settings_list_iu32("au_use 1 0 -1 x 1", "au_use", flags.get()));
    EXPECT_EQ(intsOf(flags.get()), (std::vector<int>{1, 0, -1, 0, 9}));

    // At most the given count of names is read, so "extra" is dropped. When the text ends early
    // the last name read fills the remaining slots, and a key with nothing after it sets every
    // slot to an empty string.
    struct NameCase {
        const char* text;
        bool found;
        std::vector<std::string> expected;  // three names, starting as "?"
    } nameCases[] = {
        {"au_names jaw brow lip extra", true, {"jaw", "brow", "lip"}},
        {"au_names jaw brow", true, {"jaw", "brow", "brow"}},
        {"au_names", true, {"", "", ""}},
        {"names jaw", false, {"?", "?", "?"}},
    };
    for (const NameCase& c : nameCases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> names(3, "?");
        EXPECT_EQ(FileIO::read_settings_list_string(c.text, "au_names", 3, names.data()), c.found);
        EXPECT_EQ(names, c.expected);
    }
}

TEST(FileIOReadSetting, IndexedKeysFallBackToTheFirstEntry)
{
    // Each "id[i]" entry fills slot i; slots without an entry take id[0]'s value. In this text
    // slots 1 and 4 become 5, and id[3]'s -1000 is also replaced by 5. With no id[0], as in the
    // second call, the fallback is 0.
    const std::string text = "id[0] 5\nid[2] 7\nid[3] -1000\n";
    int out[5];
    FileIO::read_setting_array(text, "id", 5, out);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{5, 5, 7, 5, 5}));
    FileIO::read_setting_array("id[1] 3", "id", 3, out);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{0, 3, 0}));

    // Each index carries a group of two values. With the last argument false, the missing g[1]
    // group becomes zeros. With true, it copies g[0]'s group, so the result is 1 2 1 2 5 6. For h,
    // one value per index, the missing h[2] copies h[0]'s 4.
    const std::string groups = "g[0] 1 2\ng[2] 5 6\nh[0] 4\nh[1] 8\n";
    float f[6];
    FileIO::read_setting_array(groups, "g", 3, 2, f, false);
    EXPECT_EQ(std::vector<float>(f, f + 6), (std::vector<float>{1, 2, 0, 0, 5, 6}));
    FileIO::read_setting_array(groups, "g", 3, 2, f, true);
    EXPECT_EQ(std::vector<float>(f, f + 6), (std::vector<float>{1, 2, 1, 2, 5, 6}));
    FileIO::read_setting_array(groups, "h", 3, 1, f, true);
    EXPECT_EQ(std::vector<float>(f, f + 3), (std::vector<float>{4, 8, 4}));
}

TEST(FileIOFiles, ReadsToTheEndOrTheLengthLimit)
{
    TempDir dir;
    // A file of exactly MAX_TEXT_LENGTH characters is returned whole. Three more characters are
    // cut off, so the result never exceeds that length.
    const std::string limit(FileIO::MAX_TEXT_LENGTH, 'a');
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"plain", "camera_focus 2\n", "camera_focus 2\n"},
        // A 0xFF byte is data, not the end of the file.
        {"ff", "a\xff" "b\xff\xff" "c\n", "a\xff" "b\xff\xff" "c\n"},
        {"nul", std::string("ab\0cd", 5), "ab"},
        {"empty", "", ""},
        {"at limit", limit, limit},
        {"over limit", limit + "bcd", limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeText("f.txt", c.content);
        // read_file takes a name and a directory. dir.path() ends with a separator, as names are
        // appended to it directly throughout. A NUL byte ends the returned text, so the "nul" case
        // yields only "ab".
        EXPECT_EQ(FileIO::read_file("f.txt", dir.path().c_str()), c.expected);
    }

    // A missing file returns empty text and prints a message naming only the file name, not the
    // directory.
    const std::string message = captureStdout([&] { EXPECT_EQ(FileIO::read_file("nope.cfg", dir.path().c_str()), ""); });
    EXPECT_EQ(message, "Error opening file nope.cfg.\n");
    // A directory opens for reading but every read fails: reported as a file
    // that does not open, with no text.
    ASSERT_EQ(mkdir(dir.file("unreadable.cfg").c_str(), 0700), 0);
    const std::string unreadable =
        captureStdout([&] { EXPECT_EQ(FileIO::read_file("unreadable.cfg", dir.path().c_str()), ""); });
    EXPECT_EQ(unreadable, "Error opening file unreadable.cfg.\n");

    // The length is given explicitly so the 0xFF byte and the exact five bytes are written and
    // compared.
    const std::string text = std::string("x\xff y\n", 5);
    FileIO::write_file(text, dir.file("out.txt"));
    EXPECT_EQ(readWhole(dir.file("out.txt")), text);
    // A second write replaces the earlier content rather than appending, leaving just "z".
    FileIO::write_file("z", dir.file("out.txt"));
    EXPECT_EQ(readWhole(dir.file("out.txt")), "z");
    FileIO::write_file("z", dir.path() + "no/such/dir/out.txt");  // nothing reported
}

// ---------------------------------------------------------------------------
// getAuSuFromWfm

TEST(GetAuSuFromWfm, CountsTheNumbersAfterTheUnitHeaders)
{
    TempDir dir;
    // Counts are read from the first number after each unit header line; a number on the header
    // line itself is ignored. Blank lines are skipped, so "8\n\n\n1" after the shape header gives
    // 1. The headers may come in either order and after other text. In these rows the result is
    // true only when both counts are positive. A word or a negative number gives 0, and in the
    // "too many" row both counts come out 0.
    struct Case {
        const char* name;
        std::string text;
        bool result;
        int au, su;
    } cases[] = {
        {"model", FaceModelWriter::withUnits(3, 2).text(), true, 3, 2},
        {"no shape units", "ANIMATION UNITS LIST\n2\n# a\n0\n# b\n0\n", false, 2, 0},
        {"no action units", FaceModelWriter::withUnits(0, 4).text(), false, 0, 4},
        {"number on the title line", "ANIMATION UNITS LIST 9\n4\nSHAPE UNITS LIST 8\n\n\n1\n", true, 4, 1},
        {"shape units first", "xx SHAPE UNITS LIST\n2\nANIMATION UNITS LIST\n5\n", true, 5, 2},
        {"word after header", "ANIMATION UNITS LIST\nmany\nSHAPE UNITS LIST\n3\n", false, 0, 3},
        {"negative", "ANIMATION UNITS LIST\n-3\nSHAPE UNITS LIST\n3\n", false, 0, 3},
        {"too many", "ANIMATION UNITS LIST\n4294967295\nSHAPE UNITS LIST\n5000\n", false, 0, 0},
        {"empty", "", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeText("m.wfm", c.text);
        // Starting at -7 shows that every file that opens overwrites both counts, even when the
        // result is false.
        int counts[2] = {-7, -7};
        EXPECT_EQ(OrlithSettings::getAuSuFromWfm("m.wfm", dir.path().c_str(), counts), c.result);
        EXPECT_EQ(counts[0], c.au);
        EXPECT_EQ(counts[1], c.su);
    }

    // When the file does not open, the counts stay at -7. The printed message ends with the
    // working directory and no newline.
    int counts[2] = {-7, -7};
    const std::string message =
        captureStdout([&] { EXPECT_FALSE(OrlithSettings::getAuSuFromWfm("none.wfm", dir.path().c_str(), counts)); });
    EXPECT_EQ(message, "getAuSuFromWfm(): Error opening file none.wfm.\nWorking directory: " + currentDir());
    EXPECT_EQ(counts[0], -7);
    EXPECT_EQ(counts[1], -7);

    // A working directory that no longer exists prints as empty.
    const std::string gone = dir.path() + "gone";
    // A subdirectory is created, entered, then removed while it is still the working directory.
    // getcwd then fails, so the message shows an empty directory. The guard leaves it at the end
    // of the block.
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    {
        CwdGuard cwd(gone);
        ASSERT_EQ(rmdir(gone.c_str()), 0);
        const std::string noCwd =
            captureStdout([&] { EXPECT_FALSE(OrlithSettings::getAuSuFromWfm("none.wfm", dir.path().c_str(), counts)); });
        EXPECT_EQ(noCwd, "getAuSuFromWfm(): Error opening file none.wfm.\nWorking directory: ");
    }
}

// ---------------------------------------------------------------------------
// setConfigurationFile

TEST(ConfigReader, MissingEmptyOrUnreadableFileGivesTheDefaults)
{
    TempDir dir;
    const std::string empty = dir.writeText("empty.cfg", "");
    const std::string missing = dir.path() + "missing.cfg";
    // Opens for reading, but no read succeeds.
    const std::string unreadable = dir.path() + "unreadable.cfg";
    // A directory under a .cfg name opens but cannot be read, like the unreadable case for
    // read_file.
    ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {empty, ""},
        {missing, "Error opening file missing.cfg.\n"},
        {unreadable, "Error opening file unreadable.cfg.\n"},
    };
    for (const auto& c : cases) {
        const std::string& path = c.path;
        SCOPED_TRACE(path);
        std::string message;
        std::unique_ptr<OrlithSettings> s;
        // The constructor reads the file, so its output is captured. An empty file prints nothing;
        // the other two print the same message as read_file.
        message = captureStdout([&] { s.reset(new OrlithSettings(path.c_str())); });
        EXPECT_EQ(message, c.message);
        // 511 is the low nine bits set; each reading sets this value, whether or not the file
        // opened.
        EXPECT_EQ(s->changeFlags, 511u);
        // configDirectory is the config path up to and including its last separator.
        // bdts_data_path defaults to that same directory.
        EXPECT_EQ(s->configDirectory, dir.path());
        EXPECT_EQ(s->bdts_data_path, dir.path());
        // Default lists: eight smoothing factors of -1, and six zeros for each limit.
        EXPECT_EQ(floatsOf(s->smoothing_factors), std::vector<float>(8, -1.0f));
        EXPECT_EQ(floatsOf(s->rotation_limit), std::vector<float>(6, 0.0f));
        EXPECT_EQ(floatsOf(s->translation_limit), std::vector<float>(6, 0.0f));
        EXPECT_EQ(s->lbf_nperturb, 6u);
        EXPECT_EQ(s->process_eyes, 3u);
        EXPECT_EQ(s->min_face_scale, 0.15f);
        EXPECT_EQ(s->pose_fitting_model, "");
        // With no model file named, the unit lists stay null, all unit counts are 0, and the
        // action-unit model is not switched off.
        EXPECT_EQ(s->pose_fitting_au_use, nullptr);
        EXPECT_EQ(s->pose_fitting_pose_sensitivity, nullptr);
        EXPECT_EQ(s->au_names, nullptr);
        EXPECT_EQ(s->poseModelAuCount + s->auModelAuCount + s->meshModelAuCount, 0);
        EXPECT_FALSE(s->auModelDisabled);
    }
}

TEST(ConfigReader, KeysAreFoundAnywhereAndNoRangeIsChecked)
{
    // Each case writes a config with CfgWriter and then checks the resulting settings in its
    // lambda.
    struct Case {
        const char* name;
        CfgWriter cfg;
        std::function<void(const OrlithSettings&)> check;
    };
    const Case cases[] = {
        {"threads key first", CfgWriter().set("lbf_nperturb_threads", 4).set("lbf_nperturb", 8),
         [](const OrlithSettings& s) {
             EXPECT_EQ(s.lbf_nperturb_threads, 4u);
             // "lbf_nperturb" is found first inside the earlier "lbf_nperturb_threads 4" line. The
             // token after it is "_threads", which reads as 0.
             EXPECT_EQ(s.lbf_nperturb, 0u);
         }},
        {"threads key second", CfgWriter().set("lbf_nperturb", 8).set("lbf_nperturb_threads", 4),
         [](const OrlithSettings& s) {
             EXPECT_EQ(s.lbf_nperturb_threads, 4u);
             // With the plain entry first, the first occurrence is the real one, so 8 is read.
             EXPECT_EQ(s.lbf_nperturb, 8u);
         }},
        {"comment mentions the key",
         CfgWriter().comment("camera_focus sets the focal length").set("camera_focus", 2.5f),
         [](const OrlithSettings& s) { EXPECT_EQ(s.camera_focus, 0.0f); }},
        {"comment after the entry", CfgWriter().set("camera_focus", 2.5f).comment("camera_focus was 3"),
         [](const OrlithSettings& s) { EXPECT_EQ(s.camera_focus, 2.5f); }},
        {"out of range values stored", CfgWriter().set("process_eyes", 7).set("camera_focus", -2).set("use_onn", 9),
         [](const OrlithSettings& s) {
             // Values are stored as written, with no limit applied, including a negative focal
             // length.
             EXPECT_EQ(s.process_eyes, 7u);
             EXPECT_EQ(s.camera_focus, -2.0f);
             EXPECT_EQ(s.use_onn, 9u);
         }},
        {"negative unsigned wraps", CfgWriter().set("process_eyes", -1),
         [](const OrlithSettings& s) { EXPECT_EQ(s.process_eyes, 4294967295u); }},
        {"word as number", CfgWriter().set("camera_focus", "wide").set("recovery_timeout", 1500),
         [](const OrlithSettings& s) {
             // A word where a number is expected gives 0 and does not affect other keys.
             EXPECT_EQ(s.camera_focus, 0.0f);
             EXPECT_EQ(s.recovery_timeout, 1500.0f);
         }},
        {"equals sign", CfgWriter().line("min_face_scale = 0.3").line("bdts_data_path = data/"),
         [](const OrlithSettings& s) {
             // After "=", the float key reads 0. The path key takes "=" as its word, prefixed by
             // configDirectory.
             EXPECT_EQ(s.min_face_scale, 0.0f);
             EXPECT_EQ(s.bdts_data_path, s.configDirectory + "=");
         }},
        {"partial smoothing list", CfgWriter().line("smoothing_factors 0.1 0.2 none"),
         [](const OrlithSettings& s) {
             EXPECT_EQ(floatsOf(s.smoothing_factors), (std::vector<float>{0.1f, 0.2f, 0, -1, -1, -1, -1, -1}));
         }},
        {"every scalar",
         CfgWriter()
             .set("camera_focus", 3.25f)
             .set("recovery_timeout", 800)
             .set("lbf_stage_modifier", 2)
             .set("process_eyes", 1)
             .set("refine_ears", 1)
             .set("min_face_scale", 0.2f)
             .set("max_face_scale", 0.9f)
             .set("use_onn", 2)
             .set("face_detector_sensitivity", 0.7f)
             .set("bdts_data_path", "bdts/")
             .set("model_filename", "generic.wfm")
             .set("fdp_filename", "generic.fdp")
             .set("pose_fitting_fdp", "pose.fdp")
             .set("au_fitting_fdp", "au.fdp")
             .set("mesh_fitting_fdp", "mesh.fdp")
             .list("rotation_limit", std::vector<float>{-1, 1, -2, 2, -3, 3})
             .list("translation_limit", std::vector<float>{-4, 4})
             .list("smoothing_factors", std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}),
         [](const OrlithSettings& s) {
             EXPECT_EQ(s.camera_focus, 3.25f);
             EXPECT_EQ(s.recovery_timeout, 800.0f);
             EXPECT_EQ(s.lbf_stage_modifier, 2u);
             EXPECT_EQ(s.process_eyes, 1u);
             EXPECT_EQ(s.refine_ears, 1u);
             EXPECT_EQ(s.min_face_scale, 0.2f);
             EXPECT_EQ(s.max_face_scale, 0.9f);
             EXPECT_EQ(s.use_onn, 2u);
             EXPECT_EQ(s.face_detector_sensitivity, 0.7f);
             // bdts_data_path is joined onto configDirectory, while the file-name keys below are
             // kept exactly as written.
             EXPECT_EQ(s.bdts_data_path, s.configDirectory + "bdts/");
             EXPECT_EQ(s.model_filename, "generic.wfm");
             EXPECT_EQ(s.fdp_filename, "generic.fdp");
             EXPECT_EQ(s.pose_fitting_fdp, "pose.fdp");
             EXPECT_EQ(s.au_fitting_fdp, "au.fdp");
             EXPECT_EQ(s.mesh_fitting_fdp, "mesh.fdp");
             EXPECT_EQ(floatsOf(s.rotation_limit), (std::vector<float>{-1, 1, -2, 2, -3, 3}));
             // The list stops at the next line's key, which reads as 0. The remaining rows keep
             // their default 0.
             EXPECT_EQ(floatsOf(s.translation_limit), (std::vector<float>{-4, 4, 0, 0, 0, 0}));
             EXPECT_EQ(floatsOf(s.smoothing_factors), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets its own TempDir, and save returns the config's full path inside it.
        const std::string path = c.cfg.save(dir);
        OrlithSettings s(path.c_str());
        // The change flags hold the same value after every reading, whatever keys the file sets.
        EXPECT_EQ(s.changeFlags, 511u);
        c.check(s);
    }
}

TEST(ConfigReader, OnlyTheFirst32766CharactersAreSearched)
{
    TempDir dir;
    std::string text = "recovery_timeout 100\n";
    // "lbf_nperturb 12345" with the limit falling after "123".
    const std::string entry = "lbf_nperturb 12345\n";
    // The filler makes text.size() + 16 equal MAX_TEXT_LENGTH; the extra 1 leaves room for the
    // "\n". The entry then starts 16 characters before the limit. "lbf_nperturb 123" is exactly 16
    // characters, so the searched text ends after "123".
    text += std::string(FileIO::MAX_TEXT_LENGTH - 16 - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size() + 16, FileIO::MAX_TEXT_LENGTH);
    text += entry;
    text += "use_onn 2\n";  // beyond the limit
    // Padding to 40000 characters puts camera_focus well past the limit, so it keeps its default
    // 0.
    while (text.size() < 40000)
        text += "# filler\n";
    text += "camera_focus 2.5\n";
    dir.writeText("long.cfg", text);

    OrlithSettings s((dir.path() + "long.cfg").c_str());
    EXPECT_EQ(s.recovery_timeout, 100.0f);
    // Only the characters before the limit are parsed, so 12345 is read as 123.
    EXPECT_EQ(s.lbf_nperturb, 123u);
    EXPECT_EQ(s.use_onn, 0u);
    EXPECT_EQ(s.camera_focus, 0.0f);
}

TEST(ConfigReader, ByteFFDoesNotEndTheFile)
{
    TempDir dir;
    // 0xFF bytes in a comment, on a line of their own and inside a value do not stop reading. The
    // path value keeps the byte.
    dir.writeText("ff.cfg", "# \xff\xff\ncamera_focus 2.5\n\xff\nrecovery_timeout 7\nbdts_data_path d\xff/\n");
    OrlithSettings s((dir.path() + "ff.cfg").c_str());
    EXPECT_EQ(s.camera_focus, 2.5f);
    EXPECT_EQ(s.recovery_timeout, 7.0f);
    EXPECT_EQ(s.bdts_data_path, dir.path() + "d\xff/");
}

TEST(ConfigReader, DirectoryIsThePathUpToTheLastSeparator)
{
    TempDir dir;
    dir.writeText("a.cfg", "recovery_timeout 1\n");
    // On this platform a backslash is an ordinary file-name character, so the
    // file below is opened as directory "sub\" plus name "x.cfg".
    dir.writeText("sub\\x.cfg", "recovery_timeout 2\n");
    // A file named "y\z.cfg" inside the real subdirectory "d". The split takes the later of '/'
    // and '\', so the directory becomes "d/y\".
    dir.writeText("d/y\\z.cfg", "recovery_timeout 3\n");
    struct Case {
        std::string path;
        std::string directory;
        float timeout;
    } cases[] = {
        {dir.path() + "a.cfg", dir.path(), 1.0f},
        {dir.path() + "sub\\x.cfg", dir.path() + "sub\\", 2.0f},
        {dir.path() + "d/y\\z.cfg", dir.path() + "d/y\\", 3.0f},
        {dir.path() + "./a.cfg", dir.path() + "./", 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Each config's directory also becomes the default bdts_data_path. recovery_timeout shows
        // which file was read.
        OrlithSettings s(c.path.c_str());
        EXPECT_EQ(s.configDirectory, c.directory);
        EXPECT_EQ(s.bdts_data_path, c.directory);
        EXPECT_EQ(s.recovery_timeout, c.timeout);
    }
}

TEST(ConfigReader, PathWithoutSlashUsesTheWorkingDirectory)
{
    TempDir dir;
    FaceModelWriter::withUnits(2, 3).save(dir, "face.wfm");
    CfgWriter()
        .set("bdts_data_path", "data/")
        .set("pose_fitting_model", "face.wfm")
        .set("log_filename", "run.log")
        .save(dir, "tracker.cfg");
    // The config name has no separator, so configDirectory is empty. The model file and the log
    // are found relative to the working directory set here.
    CwdGuard cwd(dir.path());
    OrlithSettings s("tracker.cfg");
    EXPECT_EQ(s.configDirectory, "");
    // With an empty configDirectory, bdts_data_path is the value exactly as written.
    EXPECT_EQ(s.bdts_data_path, "data/");
    EXPECT_EQ(s.poseModelAuCount, 2);
    EXPECT_EQ(s.poseModelSuCount, 3);
    EXPECT_NE(readWhole(dir.path() + "run.log"), "");
}

TEST(ConfigReader, UnitCountsComeFromTheModelFiles)
{
    TempDir dir;
    FaceModelWriter::withUnits(3, 2).save(dir, "pose.wfm");
    FaceModelWriter::withUnits(4, 1).save(dir, "mesh.wfm");
    const std::string cfg = CfgWriter()
                                .set("pose_fitting_model", "pose.wfm")
                                .set("au_fitting_model", "pose.wfm")
                                .set("mesh_fitting_model", "mesh.wfm")
                                .list("pose_fitting_au_use", std::vector<int>{0, 1})
                                .list("pose_fitting_au_sensitivity", std::vector<float>{5, 6, 7, 8, 9})
                                .list("pose_fitting_pose_sensitivity", std::vector<float>{2, 2})
                                .list("action_unit_limit", std::vector<float>{-1, 1, -2})
                                .list("mesh_fitting_su_use", std::vector<int>{0})
                                .list("au_names", std::vector<std::string>{"jaw", "brow"})
                                .save(dir);
    OrlithSettings s(cfg.c_str());

    // The pose model's counts come from pose.wfm: 3 action units and 2 shape units.
    EXPECT_EQ(s.poseModelAuCount, 3);
    EXPECT_EQ(s.poseModelSuCount, 2);
    // A short list runs into the next line's key, which reads as 0 and ends
    // the list; surplus values are not read.
    EXPECT_EQ(intsOf(s.pose_fitting_au_use), (std::vector<int>{0, 1, 0}));
    // The list has three rows, one per action unit, so of 5 6 7 8 9 only the first three are
    // taken.
    EXPECT_EQ(floatsOf(s.pose_fitting_au_sensitivity), (std::vector<float>{5, 6, 7}));
    // The six rows are read as 2, 2, then the following "action_unit_limit" key reads as 0 and
    // ends the list. The last three rows keep their default 1.
    EXPECT_EQ(floatsOf(s.pose_fitting_pose_sensitivity), (std::vector<float>{2, 2, 0, 1, 1, 1}));
    // pose_fitting_su_use is not in the config, so each of the two shape units gets the default 1.
    // Each sensitivity defaults to 100.
    EXPECT_EQ(intsOf(s.pose_fitting_su_use), (std::vector<int>{1, 1}));
    EXPECT_EQ(floatsOf(s.pose_fitting_su_sensitivity), (std::vector<float>{100, 100}));

    // The action-unit model is the pose model's file: its counts.
    EXPECT_EQ(s.auModelAuCount, 3);
    EXPECT_EQ(s.auModelSuCount, 2);
    // With no lists in the config for the action-unit model, its rows take defaults: use 1,
    // action-unit sensitivity 100, shape-unit sensitivity 0.01.
    EXPECT_EQ(intsOf(s.au_fitting_au_use), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(floatsOf(s.au_fitting_au_sensitivity), (std::vector<float>{100, 100, 100}));
    EXPECT_EQ(floatsOf(s.au_fitting_su_sensitivity), (std::vector<float>{0.01f, 0.01f}));
    // action_unit_limit has six rows. -1, 1 and -2 are read, then the next line's key gives 0 and
    // ends the list.
    EXPECT_EQ(floatsOf(s.action_unit_limit), (std::vector<float>{-1, 1, -2, 0, 0, 0}));
    // At the end of the text the last name repeats.
    ASSERT_NE(s.au_names, nullptr);
    // au_names has one slot per action unit (three here), and only two names are given.
    EXPECT_EQ(std::vector<std::string>(s.au_names, s.au_names + 3), (std::vector<std::string>{"jaw", "brow", "brow"}));

    EXPECT_EQ(s.meshModelAuCount, 4);
    EXPECT_EQ(s.meshModelSuCount, 1);
    EXPECT_FALSE(s.meshModelDisabled);
    // The mesh model has one shape unit, so the single 0 fills the use list. Sensitivities default
    // to 0.1 per shape unit and 100 for each of the four action units.
    EXPECT_EQ(intsOf(s.mesh_fitting_su_use), (std::vector<int>{0}));
    EXPECT_EQ(floatsOf(s.mesh_fitting_su_sensitivity), (std::vector<float>{0.1f}));
    EXPECT_EQ(floatsOf(s.mesh_fitting_au_sensitivity), std::vector<float>(4, 100.0f));
}

TEST(ConfigReader, ModelsWithoutActionUnits)
{
    TempDir dir;
    FaceModelWriter::withUnits(0, 2).save(dir, "noau.wfm");
    FaceModelWriter::withUnits(3, 1).save(dir, "full.wfm");
    // The action-unit count in huge.wfm is too large, so getAuSuFromWfm reports both counts as 0,
    // and that model is treated as having no action units.
    dir.writeText("huge.wfm", "ANIMATION UNITS LIST\n3000000000\nSHAPE UNITS LIST\n2\n");

    // A pose model without action units: no action-unit lists and no pose
    // sensitivity, but its shape-unit lists. The action-unit model with its own
    // file of no action units is switched off, the mesh model whose file does
    // not open too.
    const std::string cfg = CfgWriter()
                                .set("pose_fitting_model", "noau.wfm")
                                .set("au_fitting_model", "huge.wfm")
                                .set("mesh_fitting_model", "gone.wfm")
                                .save(dir);
    std::unique_ptr<OrlithSettings> s;
    // The constructor's output is captured because opening gone.wfm prints a message.
    const std::string message = captureStdout([&] { s.reset(new OrlithSettings(cfg.c_str())); });
    EXPECT_NE(message.find("getAuSuFromWfm(): Error opening file gone.wfm."), std::string::npos) << message;

    EXPECT_EQ(s->poseModelAuCount, 0);
    EXPECT_EQ(s->poseModelSuCount, 2);
    // With no action units, every action-unit list of the pose model stays null. Its shape-unit
    // use list is still built with two defaults of 1.
    EXPECT_EQ(s->pose_fitting_au_use, nullptr);
    EXPECT_EQ(s->pose_fitting_pose_sensitivity, nullptr);
    EXPECT_EQ(s->pose_fitting_au_sensitivity, nullptr);
    EXPECT_EQ(intsOf(s->pose_fitting_su_use), (std::vector<int>{1, 1}));

    // Being switched off leaves the action-unit model's lists and au_names null.
    EXPECT_TRUE(s->auModelDisabled);
    EXPECT_EQ(s->auModelAuCount, 0);
    EXPECT_EQ(s->au_fitting_au_use, nullptr);
    EXPECT_EQ(s->au_fitting_su_use, nullptr);
    EXPECT_EQ(s->au_names, nullptr);

    // A model file that does not open also switches the mesh model off, with both counts 0.
    EXPECT_TRUE(s->meshModelDisabled);
    EXPECT_EQ(s->meshModelAuCount, 0);
    EXPECT_EQ(s->meshModelSuCount, 0);
    EXPECT_EQ(s->mesh_fitting_su_use, nullptr);

    // Reading again replaces everything, switches and change bits included.
    const std::string other = CfgWriter().set("pose_fitting_model", "full.wfm").save(dir, "other.cfg");
    // getChanges is called before the new reading; afterwards changeFlags is 511 again.
    s->getChanges();
    EXPECT_TRUE(s->setConfigurationFile(other.c_str()));
    EXPECT_EQ(s->changeFlags, 511u);
    EXPECT_FALSE(s->auModelDisabled);
    EXPECT_FALSE(s->meshModelDisabled);
    EXPECT_EQ(s->poseModelAuCount, 3);
    EXPECT_EQ(s->auModelAuCount, 3);  // empty name: the pose model's counts
    EXPECT_EQ(s->meshModelAuCount, 3);
    // The earlier "huge.wfm" name is not kept; an unset key after a new reading is empty.
    EXPECT_EQ(s->au_fitting_model, "");
}

namespace {

// True when this process holds a descriptor open on path.
bool isOpen(const std::string& path)
{
    char real[PATH_MAX];
    // A path that does not resolve, for example a missing file, counts as not open.
    if (!realpath(path.c_str(), real))
        return false;
    // Each entry in /proc/self/fd is a link to what the descriptor refers to. Its target is
    // compared with the resolved path.
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not add a terminator, so one byte is kept free for it. The "." and ".."
        // entries are not links, and they return -1 and are skipped.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            found = found || std::string(target) == real;
        }
    }
    // The loop scans every entry rather than returning early, so the directory handle is always
    // closed.
    closedir(d);
    return found;
}

}  // namespace

TEST(ConfigReader, LogFileGetsTwoLinesAndIsClosed)
{
    TempDir dir;
    CwdGuard cwd(dir.path());
    struct Case {
        const char* name;
        bool written;
    } cases[] = {
        {"tracker.log", true},
        {"ab", true},
        {"a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.writeText("conf/tracker.cfg", std::string("log_filename ") + c.name + "\n");
        // The config sits in conf/, but log_filename is opened relative to the working directory,
        // not configDirectory.
        OrlithSettings s("conf/tracker.cfg");
        EXPECT_EQ(s.log_filename, c.name);
        const std::string logPath = dir.path() + c.name;  // relative to the working directory
        // A one-character log name, as in the "a" case, produces no file, while a two-character
        // name does.
        if (c.written) {
            EXPECT_EQ(readWhole(logPath), "orlith|SDK version: 8.7.0\nInitialising the BDTS detector\n");
            // After the constructor returns, no descriptor in the process still refers to the log.
            EXPECT_FALSE(isOpen(logPath));
        } else {
            // access returning -1 with F_OK means no such file exists.
            EXPECT_EQ(access(logPath.c_str(), F_OK), -1);
        }
    }

    // Each reading truncates the log again.
    dir.writeText("again.log", "old text that is longer than the two lines written by the reader\n");
    dir.writeText("conf/again.cfg", "log_filename again.log\n");
    OrlithSettings s("conf/again.cfg");
    EXPECT_EQ(readWhole(dir.path() + "again.log"), "orlith|SDK version: 8.7.0\nInitialising the BDTS detector\n");

    // A log that cannot be created is not reported.
    dir.writeText("conf/bad.cfg", "log_filename no/such/dir/x.log\ncamera_focus 2\n");
    // The settings object is built inside the lambda so any output from its constructor is
    // captured.
    const std::string message = captureStdout([] { OrlithSettings t("conf/bad.cfg"); });
    EXPECT_EQ(message, "");
}
