// Tracker settings and their configuration-file reader.
#include "OrlithSettings.h"

#include "FileIO.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

namespace OrlithSDK {

namespace {

const char* const kSdkVersion = "8.7";
const char* const kSdkRevision = "0";

// Builds a one-column list of 32-bit integers with `rows` entries, each set to `value`. The caller
// owns the result and frees it with releaseList or cvReleaseMat. For example, newIntList(3, 1)
// gives the column 1, 1, 1.
CvMat* newIntList(int rows, int value)
{
    CvMat* m = cvCreateMat(rows, 1, CV_32SC1);
    for (int i = 0; i < rows; ++i)
        CV_MAT_ELEM(*m, int, i, 0) = value;
    return m;
}

// Float counterpart of newIntList. The configuration reader first builds each list at its final
// size with defaults, then lets the file overwrite entries. For example, newFloatList(8, -1.0f) is
// the starting smoothing list.
CvMat* newFloatList(int rows, float value)
{
    CvMat* m = cvCreateMat(rows, 1, CV_32FC1);
    for (int i = 0; i < rows; ++i)
        CV_MAT_ELEM(*m, float, i, 0) = value;
    return m;
}

// Deep-copies a list so the copy constructor gives each object its own matrices. A null list stays
// null, which keeps "absent" distinct from "present but empty".
CvMat* cloneList(const CvMat* m)
{
    return m ? cvCloneMat(m) : nullptr;
}

// Takes the pointer by reference and always leaves it null. Calling it twice, or on an
// already-null list, is harmless, and clean/releaseModelLists rely on that.
void releaseList(CvMat*& m)
{
    if (m)
        cvReleaseMat(&m);
    m = nullptr;
}

// Copies a float column into a newly allocated array of `rows` elements. The caller gets values
// detached from the settings, so editing them changes nothing until they are passed back through a
// setter. A null list returns `r` as default-constructed.
OqCfgArr<float> floatsOf(const CvMat* m)
{
    OqCfgArr<float> r;
    if (!m)
        return r;
    r.count = m->rows;
    r.data = new float[size_t(m->rows)];
    for (int i = 0; i < m->rows; ++i)
        r.data[i] = CV_MAT_ELEM(*m, float, i, 0);
    return r;
}

// Integer counterpart of floatsOf, used for the 0/1 use-flag lists.
OqCfgArr<int> intsOf(const CvMat* m)
{
    OqCfgArr<int> r;
    if (!m)
        return r;
    r.count = m->rows;
    r.data = new int[size_t(m->rows)];
    for (int i = 0; i < m->rows; ++i)
        r.data[i] = CV_MAT_ELEM(*m, int, i, 0);
    return r;
}

// Copies values over a present list of the same length; no NaN taken.
bool copyFloats(CvMat* list, const OqCfgArr<float>& values)
{
    // All-or-nothing: the length and every value are checked before anything is written, so a
    // rejected call leaves the list as it was. Setters can never resize a list; for example,
    // rotation_limit has 6 rows, so a 5-element input returns false. An absent list also rejects
    // everything.
    if (!list || values.count != list->rows || (values.count > 0 && !values.data))
        return false;
    for (int i = 0; i < values.count; ++i)
        if (std::isnan(values.data[i]))
            return false;
    for (int i = 0; i < values.count; ++i)
        CV_MAT_ELEM(*list, float, i, 0) = values.data[i];
    return true;
}

// Copies use flags over a present list of the same length; each flag 0 or 1.
bool copyFlags(CvMat* list, const OqCfgArr<int>& values)
{
    // Same all-or-nothing check as copyFloats, applied to flags.
    if (!list || values.count != list->rows || (values.count > 0 && !values.data))
        return false;
    // Casting to unsigned turns negatives into huge values, so one comparison rejects both -1 and
    // 2.
    for (int i = 0; i < values.count; ++i)
        if (unsigned(values.data[i]) > 1u)
            return false;
    for (int i = 0; i < values.count; ++i)
        CV_MAT_ELEM(*list, int, i, 0) = values.data[i];
    return true;
}

// Both bounds are inclusive, so 0.0 and 1.0 are accepted.
bool inUnitRange(float v)
{
    return !std::isnan(v) && v >= 0.0f && v <= 1.0f;
}

// The unsigned count on the line after the first line that contains header;
// 0 when there is none, it does not read, or it is implausibly large.
int countAfterHeader(std::istream& in, const char* header)
{
    // Scans line by line until a line contains the header anywhere in it. Without a match the loop
    // reaches EOF and the function returns 0.
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(header) == std::string::npos)
            continue;
        // `>>` skips whitespace, so the count is the next token after the header line even if
        // blank lines come between. A header line followed by "65" yields 65.
        unsigned v = 0;
        in >> v;
        // A value that fails to parse, or one above MAX_UNIT_COUNT, gives 0. A caller cannot tell
        // this apart from a missing header.
        if (in.fail() || v > unsigned(OrlithSettings::MAX_UNIT_COUNT))
            return 0;
        return int(v);
    }
    return 0;
}

}  // namespace

// Only sets defaults; no file is read. init also raises CHANGE_ALL, so the first getChanges
// reports everything.
OrlithSettings::OrlithSettings()
{
    init();
}

// Delegates to the default constructor so init runs first. That puts every list pointer in the
// null state that setConfigurationFile's clean() expects.
OrlithSettings::OrlithSettings(const char* path) : OrlithSettings()
{
    setConfigurationFile(path);
}

// Copies scalars and strings directly and deep-copies each matrix. Pending change flags and
// configDirectory come along, so a copy resolves relative file names the same way as the original.
OrlithSettings::OrlithSettings(const OrlithSettings& other)
    : changeFlags(other.changeFlags),
      bdts_data_path(other.bdts_data_path),
      pose_fitting_model(other.pose_fitting_model),
      au_fitting_model(other.au_fitting_model),
      mesh_fitting_model(other.mesh_fitting_model),
      model_filename(other.model_filename),
      fdp_filename(other.fdp_filename),
      pose_fitting_fdp(other.pose_fitting_fdp),
      au_fitting_fdp(other.au_fitting_fdp),
      mesh_fitting_fdp(other.mesh_fitting_fdp),
      au_names(nullptr),
      mesh_fitting_au_use(cloneList(other.mesh_fitting_au_use)),
      mesh_fitting_su_use(cloneList(other.mesh_fitting_su_use)),
      mesh_fitting_au_sensitivity(cloneList(other.mesh_fitting_au_sensitivity)),
      mesh_fitting_su_sensitivity(cloneList(other.mesh_fitting_su_sensitivity)),
      au_fitting_au_use(cloneList(other.au_fitting_au_use)),
      au_fitting_su_use(cloneList(other.au_fitting_su_use)),
      au_fitting_au_sensitivity(cloneList(other.au_fitting_au_sensitivity)),
      au_fitting_su_sensitivity(cloneList(other.au_fitting_su_sensitivity)),
      pose_fitting_au_use(cloneList(other.pose_fitting_au_use)),
      pose_fitting_su_use(cloneList(other.pose_fitting_su_use)),
      pose_fitting_pose_sensitivity(cloneList(other.pose_fitting_pose_sensitivity)),
      pose_fitting_au_sensitivity(cloneList(other.pose_fitting_au_sensitivity)),
      pose_fitting_su_sensitivity(cloneList(other.pose_fitting_su_sensitivity)),
      rotation_limit(cloneList(other.rotation_limit)),
      translation_limit(cloneList(other.translation_limit)),
      action_unit_limit(cloneList(other.action_unit_limit)),
      smoothing_factors(cloneList(other.smoothing_factors)),
      camera_focus(other.camera_focus),
      recovery_timeout(other.recovery_timeout),
      min_face_scale(other.min_face_scale),
      max_face_scale(other.max_face_scale),
      face_detector_sensitivity(other.face_detector_sensitivity),
      lbf_stage_modifier(other.lbf_stage_modifier),
      lbf_nperturb(other.lbf_nperturb),
      lbf_nperturb_threads(other.lbf_nperturb_threads),
      process_eyes(other.process_eyes),
      use_onn(other.use_onn),
      refine_ears(other.refine_ears),
      auModelDisabled(other.auModelDisabled),
      meshModelDisabled(other.meshModelDisabled),
      log_filename(other.log_filename),
      configDirectory(other.configDirectory),
      poseModelAuCount(other.poseModelAuCount),
      meshModelAuCount(other.meshModelAuCount),
      auModelAuCount(other.auModelAuCount),
      poseModelSuCount(other.poseModelSuCount),
      auModelSuCount(other.auModelSuCount),
      meshModelSuCount(other.meshModelSuCount)
{
    // The names follow the action-unit use list: one per row.
    if (other.au_fitting_au_use) {
        // The length comes from other's AU use list, not from auModelAuCount, matching how
        // getAuNames sizes its result. If the source has no names array, the copy gets that many
        // empty strings.
        const int n = other.au_fitting_au_use->rows;
        au_names = new std::string[size_t(n)];
        if (other.au_names)
            for (int i = 0; i < n; ++i)
                au_names[i] = other.au_names[i];
    }
}

// Copy-and-swap: `other` is already a deep copy, and swapping hands this object's old lists to
// `other`. Its destructor then frees them, and self-assignment stays consistent.
OrlithSettings& OrlithSettings::operator=(OrlithSettings other)
{
    // Swaps through the free swap below. That swap must name every member; a field added to the
    // class has to be added there, in the copy constructor, in init and, if owned, in clean.
    swap(*this, other);
    return *this;
}

// Frees the names array and every list through clean().
OrlithSettings::~OrlithSettings()
{
    clean();
}

// Exchanges every member, including the owned pointers. Neither object frees or copies anything,
// so ownership moves with the pointer.
void swap(OrlithSettings& a, OrlithSettings& b)
{
    using std::swap;
    swap(a.changeFlags, b.changeFlags);
    swap(a.bdts_data_path, b.bdts_data_path);
    swap(a.pose_fitting_model, b.pose_fitting_model);
    swap(a.au_fitting_model, b.au_fitting_model);
    swap(a.mesh_fitting_model, b.mesh_fitting_model);
    swap(a.model_filename, b.model_filename);
    swap(a.fdp_filename, b.fdp_filename);
    swap(a.pose_fitting_fdp, b.pose_fitting_fdp);
    swap(a.au_fitting_fdp, b.au_fitting_fdp);
    swap(a.mesh_fitting_fdp, b.mesh_fitting_fdp);
    swap(a.au_names, b.au_names);
    swap(a.mesh_fitting_au_use, b.mesh_fitting_au_use);
    swap(a.mesh_fitting_su_use, b.mesh_fitting_su_use);
    swap(a.mesh_fitting_au_sensitivity, b.mesh_fitting_au_sensitivity);
    swap(a.mesh_fitting_su_sensitivity, b.mesh_fitting_su_sensitivity);
    swap(a.au_fitting_au_use, b.au_fitting_au_use);
    swap(a.au_fitting_su_use, b.au_fitting_su_use);
    swap(a.au_fitting_au_sensitivity, b.au_fitting_au_sensitivity);
    swap(a.au_fitting_su_sensitivity, b.au_fitting_su_sensitivity);
    swap(a.pose_fitting_au_use, b.pose_fitting_au_use);
    swap(a.pose_fitting_su_use, b.pose_fitting_su_use);
    swap(a.pose_fitting_pose_sensitivity, b.pose_fitting_pose_sensitivity);
    swap(a.pose_fitting_au_sensitivity, b.pose_fitting_au_sensitivity);
    swap(a.pose_fitting_su_sensitivity, b.pose_fitting_su_sensitivity);
    swap(a.rotation_limit, b.rotation_limit);
    swap(a.translation_limit, b.translation_limit);
    swap(a.action_unit_limit, b.action_unit_limit);
    swap(a.smoothing_factors, b.smoothing_factors);
    swap(a.camera_focus, b.camera_focus);
    swap(a.recovery_timeout, b.recovery_timeout);
    swap(a.min_face_scale, b.min_face_scale);
    swap(a.max_face_scale, b.max_face_scale);
    swap(a.face_detector_sensitivity, b.face_detector_sensitivity);
    swap(a.lbf_stage_modifier, b.lbf_stage_modifier);
    swap(a.lbf_nperturb, b.lbf_nperturb);
    swap(a.lbf_nperturb_threads, b.lbf_nperturb_threads);
    swap(a.process_eyes, b.process_eyes);
    swap(a.use_onn, b.use_onn);
    swap(a.refine_ears, b.refine_ears);
    swap(a.auModelDisabled, b.auModelDisabled);
    swap(a.meshModelDisabled, b.meshModelDisabled);
    swap(a.log_filename, b.log_filename);
    swap(a.configDirectory, b.configDirectory);
    swap(a.poseModelAuCount, b.poseModelAuCount);
    swap(a.meshModelAuCount, b.meshModelAuCount);
    swap(a.auModelAuCount, b.auModelAuCount);
    swap(a.poseModelSuCount, b.poseModelSuCount);
    swap(a.auModelSuCount, b.auModelSuCount);
    swap(a.meshModelSuCount, b.meshModelSuCount);
}

void OrlithSettings::clean()
{
    // Nulls each pointer after freeing it. That lets setConfigurationFile run clean then init
    // without double frees, and makes calling clean twice harmless.
    delete[] au_names;
    au_names = nullptr;
    releaseList(mesh_fitting_au_use);
    releaseList(mesh_fitting_su_use);
    releaseList(mesh_fitting_au_sensitivity);
    releaseList(mesh_fitting_su_sensitivity);
    releaseList(au_fitting_au_use);
    releaseList(au_fitting_su_use);
    releaseList(au_fitting_au_sensitivity);
    releaseList(au_fitting_su_sensitivity);
    releaseList(pose_fitting_au_use);
    releaseList(pose_fitting_su_use);
    releaseList(pose_fitting_pose_sensitivity);
    releaseList(pose_fitting_au_sensitivity);
    releaseList(pose_fitting_su_sensitivity);
    releaseList(rotation_limit);
    releaseList(translation_limit);
    releaseList(action_unit_limit);
    releaseList(smoothing_factors);
}

void OrlithSettings::init()
{
    // Every category is marked changed, so a consumer reading getChanges after construction or a
    // reload rebuilds everything.
    changeFlags = CHANGE_ALL;
    bdts_data_path.clear();
    pose_fitting_model.clear();
    au_fitting_model.clear();
    mesh_fitting_model.clear();
    model_filename.clear();
    fdp_filename.clear();
    pose_fitting_fdp.clear();
    au_fitting_fdp.clear();
    mesh_fitting_fdp.clear();
    // Pointers are only nulled here, not freed. Call init only on a fresh object or right after
    // clean(), or the old lists are lost.
    au_names = nullptr;
    mesh_fitting_au_use = nullptr;
    mesh_fitting_su_use = nullptr;
    mesh_fitting_au_sensitivity = nullptr;
    mesh_fitting_su_sensitivity = nullptr;
    au_fitting_au_use = nullptr;
    au_fitting_su_use = nullptr;
    au_fitting_au_sensitivity = nullptr;
    au_fitting_su_sensitivity = nullptr;
    pose_fitting_au_use = nullptr;
    pose_fitting_su_use = nullptr;
    pose_fitting_pose_sensitivity = nullptr;
    pose_fitting_au_sensitivity = nullptr;
    pose_fitting_su_sensitivity = nullptr;
    rotation_limit = nullptr;
    translation_limit = nullptr;
    action_unit_limit = nullptr;
    smoothing_factors = nullptr;
    camera_focus = 0.0f;
    recovery_timeout = 0.0f;
    // Defaults for the three detector values that setMinFaceScale, setMaxFaceScale and
    // setFaceDetectorSensitivity keep within 0..1.
    min_face_scale = 0.15f;
    max_face_scale = 1.0f;
    face_detector_sensitivity = 0.5f;
    lbf_stage_modifier = 0;
    lbf_nperturb = 6;
    lbf_nperturb_threads = 1;
    process_eyes = 3;
    use_onn = 0;
    refine_ears = 0;
    auModelDisabled = false;
    meshModelDisabled = false;
    log_filename.clear();
    poseModelAuCount = 0;
    meshModelAuCount = 0;
    auModelAuCount = 0;
    poseModelSuCount = 0;
    auModelSuCount = 0;
    meshModelSuCount = 0;
}

unsigned OrlithSettings::getChanges()
{
    // Read-and-clear: each bit is reported once. For example, setCameraFocus then setMinFaceScale
    // makes the next call return CHANGE_CAMERA_FOCUS | CHANGE_DETECTOR, and the call after that
    // returns 0.
    const unsigned changes = changeFlags;
    changeFlags = 0;
    return changes;
}

// ---------------------------------------------------------------------------
// Configuration file

bool OrlithSettings::setConfigurationFile(const char* path)
{
    // Starts from a clean slate, so settings and lists from a previous file never leak into this
    // one.
    clean();
    init();

    // A null path is treated as an empty one.
    const std::string p = path ? path : "";
    // Splits at the last '/' or '\\'. For example, "cfg/track.cfg" gives configDirectory "cfg/"
    // (with the separator) and fileName "track.cfg". Without a separator the directory is empty.
    // Later relative names are simply appended to this prefix.
    const size_t slash = p.find_last_of("/\\");
    configDirectory = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string fileName = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string text = FileIO::read_file(fileName, configDirectory.c_str());

    FileIO::read_setting(text, "camera_focus", camera_focus);
    FileIO::read_setting(text, "recovery_timeout", recovery_timeout);
    FileIO::read_setting(text, "log_filename", log_filename);

    FILE* log = nullptr;
    // The log is opened only when the name has at least two characters. Mode "w" truncates any
    // earlier log.
    if (log_filename.size() > 1) {
        log = std::fopen(log_filename.c_str(), "w");
        if (log) {
            std::fprintf(log, "orlith|SDK version: %s.%s\n", kSdkVersion, kSdkRevision);
            std::fflush(log);
        }
    }

    // The list is created at its fixed length of 8 before the read, so the reader fills a list of
    // known size. -1 is the starting value of every entry.
    smoothing_factors = newFloatList(8, -1.0f);
    FileIO::read_settings_list_f32(text, "smoothing_factors", smoothing_factors);
    FileIO::read_setting(text, "bdts_data_path", bdts_data_path);
    FileIO::read_setting(text, "lbf_stage_modifier", lbf_stage_modifier);
    FileIO::read_setting(text, "lbf_nperturb", lbf_nperturb);
    FileIO::read_setting(text, "lbf_nperturb_threads", lbf_nperturb_threads);
    FileIO::read_setting(text, "process_eyes", process_eyes);
    FileIO::read_setting(text, "refine_ears", refine_ears);
    FileIO::read_setting(text, "min_face_scale", min_face_scale);
    FileIO::read_setting(text, "max_face_scale", max_face_scale);
    FileIO::read_setting(text, "use_onn", use_onn);
    FileIO::read_setting(text, "face_detector_sensitivity", face_detector_sensitivity);

    // Whatever path the file gives is made relative to the configuration file's directory, so
    // "bdts/" under "cfg/" becomes "cfg/bdts/".
    bdts_data_path = configDirectory + bdts_data_path;
    if (log) {
        std::fprintf(log, "Initialising the BDTS detector\n");
        std::fflush(log);
        std::fclose(log);  // nothing else writes to it
    }

    // Model and FDP names are stored as given. getAuSuFromWfm and setFdp prefix them with
    // configDirectory when they open them.
    FileIO::read_setting(text, "pose_fitting_model", pose_fitting_model);
    FileIO::read_setting(text, "au_fitting_model", au_fitting_model);
    FileIO::read_setting(text, "mesh_fitting_model", mesh_fitting_model);
    FileIO::read_setting(text, "model_filename", model_filename);
    FileIO::read_setting(text, "fdp_filename", fdp_filename);
    FileIO::read_setting(text, "pose_fitting_fdp", pose_fitting_fdp);
    FileIO::read_setting(text, "au_fitting_fdp", au_fitting_fdp);
    FileIO::read_setting(text, "mesh_fitting_fdp", mesh_fitting_fdp);
    // Pose and translation limits are fixed 6-entry lists with 0 as the starting value.
    rotation_limit = newFloatList(6, 0.0f);
    FileIO::read_settings_list_f32(text, "rotation_limit", rotation_limit);
    translation_limit = newFloatList(6, 0.0f);
    FileIO::read_settings_list_f32(text, "translation_limit", translation_limit);

    // Must run after the model names are read, because the AU and SU list lengths come from those
    // model files. The method returns true on every path.
    readUnitLists(text);
    return true;
}

// Unit counts from the model files, then the lists sized by them. A model
// whose file name equals the previous model's takes that model's counts.
void OrlithSettings::readUnitLists(const std::string& text)
{
    // Each stage starts from the previous stage's counts and re-reads only when its model name
    // differs. For example, pose "a.wfm" with 65 AUs and 10 SUs plus an empty au_fitting_model
    // gives the AU stage {65, 10} without reopening a file.
    const char* dir = configDirectory.c_str();

    int pose[2] = {0, 0};
    // With no pose model the counts stay 0 and no pose lists are created, so their getters return
    // empty results and their setters reject input.
    if (!pose_fitting_model.empty())
        getAuSuFromWfm(pose_fitting_model, dir, pose);
    poseModelAuCount = pose[0];
    poseModelSuCount = pose[1];
    if (pose[0] > 0) {
        pose_fitting_au_use = newIntList(pose[0], 1);
        FileIO::read_settings_list_iu32(text, "pose_fitting_au_use", pose_fitting_au_use);
        // The pose sensitivity always has 6 entries, independent of the model. It is created only
        // when the pose model has AUs.
        pose_fitting_pose_sensitivity = newFloatList(6, 1.0f);
        FileIO::read_settings_list_f32(text, "pose_fitting_pose_sensitivity", pose_fitting_pose_sensitivity);
        pose_fitting_au_sensitivity = newFloatList(pose[0], 100.0f);
        FileIO::read_settings_list_f32(text, "pose_fitting_au_sensitivity", pose_fitting_au_sensitivity);
    }
    if (pose[1] > 0) {
        pose_fitting_su_use = newIntList(pose[1], 1);
        FileIO::read_settings_list_iu32(text, "pose_fitting_su_use", pose_fitting_su_use);
        pose_fitting_su_sensitivity = newFloatList(pose[1], 100.0f);
        FileIO::read_settings_list_f32(text, "pose_fitting_su_sensitivity", pose_fitting_su_sensitivity);
    }

    // An empty AU model name, or one equal to the pose model's, inherits the pose counts.
    int au[2] = {pose[0], pose[1]};
    bool auOff = false;
    if (!au_fitting_model.empty() && au_fitting_model != pose_fitting_model) {
        au[0] = au[1] = 0;
        getAuSuFromWfm(au_fitting_model, dir, au);
        // A differing AU model that yields no AUs — whether unreadable or without the header —
        // disables the AU stage. Its count is recorded as 0 and none of its lists or names are
        // created.
        if (au[0] == 0)
            auModelDisabled = auOff = true;
    }
    auModelAuCount = au[0];
    auModelSuCount = au[1];
    if (!auOff && au[0] > 0) {
        au_fitting_au_use = newIntList(au[0], 1);
        FileIO::read_settings_list_iu32(text, "au_fitting_au_use", au_fitting_au_use);
        au_fitting_au_sensitivity = newFloatList(au[0], 100.0f);
        FileIO::read_settings_list_f32(text, "au_fitting_au_sensitivity", au_fitting_au_sensitivity);
        // Holds two entries per AU, so 65 AUs give 130 entries; the starting value is 0.
        action_unit_limit = newFloatList(2 * au[0], 0.0f);
        FileIO::read_settings_list_f32(text, "action_unit_limit", action_unit_limit);
        // Sized by the same AU count as au_fitting_au_use, which the copy constructor and
        // getAuNames rely on for the names array length.
        au_names = new std::string[size_t(au[0])];
        FileIO::read_settings_list_string(text, "au_names", au[0], au_names);
    }
    if (!auOff && au[1] > 0) {
        au_fitting_su_use = newIntList(au[1], 1);
        FileIO::read_settings_list_iu32(text, "au_fitting_su_use", au_fitting_su_use);
        // AU-stage shape sensitivities start at 0.01, unlike the 100 used for action units.
        au_fitting_su_sensitivity = newFloatList(au[1], 0.01f);
        FileIO::read_settings_list_f32(text, "au_fitting_su_sensitivity", au_fitting_su_sensitivity);
    }

    // The mesh stage inherits from the AU stage and compares against au_fitting_model, not the
    // pose model. If the AU stage was disabled with 0 AUs, an inheriting mesh stage also gets 0
    // and creates no lists.
    int mesh[2] = {au[0], au[1]};
    bool meshOff = false;
    if (!mesh_fitting_model.empty() && mesh_fitting_model != au_fitting_model) {
        mesh[0] = mesh[1] = 0;
        getAuSuFromWfm(mesh_fitting_model, dir, mesh);
        if (mesh[0] == 0)
            meshModelDisabled = meshOff = true;
    }
    meshModelAuCount = mesh[0];
    meshModelSuCount = mesh[1];
    if (!meshOff && mesh[0] > 0) {
        mesh_fitting_au_use = newIntList(mesh[0], 1);
        FileIO::read_settings_list_iu32(text, "mesh_fitting_au_use", mesh_fitting_au_use);
        mesh_fitting_au_sensitivity = newFloatList(mesh[0], 100.0f);
        FileIO::read_settings_list_f32(text, "mesh_fitting_au_sensitivity", mesh_fitting_au_sensitivity);
    }
    if (!meshOff && mesh[1] > 0) {
        mesh_fitting_su_use = newIntList(mesh[1], 1);
        FileIO::read_settings_list_iu32(text, "mesh_fitting_su_use", mesh_fitting_su_use);
        // Mesh shape sensitivities start at 0.1.
        mesh_fitting_su_sensitivity = newFloatList(mesh[1], 0.1f);
        FileIO::read_settings_list_f32(text, "mesh_fitting_su_sensitivity", mesh_fitting_su_sensitivity);
    }
}

bool OrlithSettings::getAuSuFromWfm(const std::string& fileName, const char* directory, int* counts)
{
    // A null directory is treated as empty, so the file name is used as given relative to the
    // working directory.
    const std::string path = std::string(directory ? directory : "") + fileName;
    std::ifstream in(path);
    if (!in) {
        // The working directory is printed to help locate relative names. If getcwd fails, an
        // empty string is printed instead.
        char cwd[500];
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        std::printf("getAuSuFromWfm(): Error opening file %s.\nWorking directory: %s", fileName.c_str(), cwd);
        // On a failed open, `counts` is left untouched. Callers pre-fill it with zeros.
        return false;
    }
    const int au = countAfterHeader(in, "ANIMATION UNITS LIST");
    // The first scan may hit EOF and set failbit, which would make seekg and the second scan fail.
    // Clearing and rewinding lets the SU header be found wherever it sits in the file.
    in.clear();
    in.seekg(0);
    const int su = countAfterHeader(in, "SHAPE UNITS LIST");
    // The counts are written even when the function returns false, so readUnitLists can use a
    // partial result such as AUs without SUs.
    if (counts) {
        counts[0] = au;
        counts[1] = su;
    }
    // True only when both headers gave a nonzero count. setModel depends on this and rejects a
    // model lacking either list.
    return au != 0 && su != 0;
}

// ---------------------------------------------------------------------------
// Getters

OqCfgArr<float> OrlithSettings::getSmoothingFactors() const { return floatsOf(smoothing_factors); }
// Each getter returns a detached copy through floatsOf or intsOf. Absent lists give an empty
// result.
OqCfgArr<float> OrlithSettings::getPoseFittingPoseSensitivity() const { return floatsOf(pose_fitting_pose_sensitivity); }
OqCfgArr<float> OrlithSettings::getRotationLimit() const { return floatsOf(rotation_limit); }
OqCfgArr<float> OrlithSettings::getTranslationLimit() const { return floatsOf(translation_limit); }
OqCfgArr<float> OrlithSettings::getAuLimit() const { return floatsOf(action_unit_limit); }
OqCfgArr<float> OrlithSettings::getPoseFittingAuSensitivity() const { return floatsOf(pose_fitting_au_sensitivity); }
OqCfgArr<float> OrlithSettings::getPoseFittingSuSensitivity() const { return floatsOf(pose_fitting_su_sensitivity); }
OqCfgArr<float> OrlithSettings::getAuFittingAuSensitivity() const { return floatsOf(au_fitting_au_sensitivity); }
OqCfgArr<float> OrlithSettings::getAuFittingSuSensitivity() const { return floatsOf(au_fitting_su_sensitivity); }
OqCfgArr<float> OrlithSettings::getMeshFittingAuSensitivity() const { return floatsOf(mesh_fitting_au_sensitivity); }
OqCfgArr<float> OrlithSettings::getMeshFittingSuSensitivity() const { return floatsOf(mesh_fitting_su_sensitivity); }
OqCfgArr<int> OrlithSettings::getPoseFittingAuUse() const { return intsOf(pose_fitting_au_use); }
OqCfgArr<int> OrlithSettings::getPoseFittingSuUse() const { return intsOf(pose_fitting_su_use); }
OqCfgArr<int> OrlithSettings::getAuFittingAuUse() const { return intsOf(au_fitting_au_use); }
OqCfgArr<int> OrlithSettings::getAuFittingSuUse() const { return intsOf(au_fitting_su_use); }
OqCfgArr<int> OrlithSettings::getMeshFittingAuUse() const { return intsOf(mesh_fitting_au_use); }
OqCfgArr<int> OrlithSettings::getMeshFittingSuUse() const { return intsOf(mesh_fitting_su_use); }

// The length follows au_fitting_au_use, not auModelAuCount. Without that list the result is empty;
// without a names array the entries are empty strings.
OqCfgArr<std::string> OrlithSettings::getAuNames() const
{
    OqCfgArr<std::string> r;
    if (!au_fitting_au_use)
        return r;
    r.count = au_fitting_au_use->rows;
    r.data = new std::string[size_t(r.count)];
    if (au_names)
        for (int i = 0; i < r.count; ++i)
            r.data[i] = au_names[i];
    return r;
}

// ---------------------------------------------------------------------------
// Setters

bool OrlithSettings::setCameraFocus(float value)
{
    // Rejects NaN, zero and negatives; only strictly positive focus values are stored.
    if (std::isnan(value) || !(value > 0.0f))
        return false;
    camera_focus = value;
    changeFlags |= CHANGE_CAMERA_FOCUS;
    return true;
}

bool OrlithSettings::setRecoveryTimeout(float value)
{
    // Zero is accepted; NaN and negatives are rejected.
    if (std::isnan(value) || value < 0.0f)
        return false;
    recovery_timeout = value;
    changeFlags |= CHANGE_RECOVERY_TIMEOUT;
    return true;
}

// Values outside 0..1 leave the field and flags unchanged. No check relates min_face_scale to
// max_face_scale.
bool OrlithSettings::setMinFaceScale(float value)
{
    if (!inUnitRange(value))
        return false;
    min_face_scale = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

bool OrlithSettings::setMaxFaceScale(float value)
{
    if (!inUnitRange(value))
        return false;
    max_face_scale = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

bool OrlithSettings::setFaceDetectorSensitivity(float value)
{
    if (!inUnitRange(value))
        return false;
    face_detector_sensitivity = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

// Any unsigned value is stored, so this setter returns true on every call.
bool OrlithSettings::setLbfStageModifier(unsigned value)
{
    lbf_stage_modifier = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

bool OrlithSettings::setLbfNperturb(unsigned value)
{
    lbf_nperturb = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

bool OrlithSettings::setLbfNperturbThreads(unsigned value)
{
    lbf_nperturb_threads = value;
    changeFlags |= CHANGE_DETECTOR;
    return true;
}

bool OrlithSettings::setProcessEyes(unsigned value)
{
    // Accepts 0 through 3, matching the default of 3 set by init.
    if (value > 3)
        return false;
    process_eyes = value;
    changeFlags |= CHANGE_PROCESS_EYES;
    return true;
}

bool OrlithSettings::setUseONN(unsigned value)
{
    // Accepts 0 through 2.
    if (value > 2)
        return false;
    use_onn = value;
    changeFlags |= CHANGE_USE_ONN;
    return true;
}

bool OrlithSettings::setRefineEars(unsigned value)
{
    // Accepts only 0 or 1.
    if (value > 1)
        return false;
    refine_ears = value;
    changeFlags |= CHANGE_REFINE_EARS;
    return true;
}

bool OrlithSettings::setBdtsDataPath(std::string path)
{
    // An empty path is rejected. Unlike the file-loaded path, this one is stored as given, without
    // the configDirectory prefix.
    if (path.empty())
        return false;
    bdts_data_path = std::move(path);
    changeFlags |= CHANGE_BDTS_DATA_PATH;
    return true;
}

// The flag is raised only after a successful copy, so a rejected call reports no change.
bool OrlithSettings::setSmoothingFactors(const OqCfgArr<float>& values)
{
    if (!copyFloats(smoothing_factors, values))
        return false;
    changeFlags |= CHANGE_SMOOTHING_FACTORS;
    return true;
}

// The limit and sensitivity setters below all raise CHANGE_MODELS instead of a flag of their own.
bool OrlithSettings::setRotationLimit(const OqCfgArr<float>& values)
{
    if (!copyFloats(rotation_limit, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setTranslationLimit(const OqCfgArr<float>& values)
{
    if (!copyFloats(translation_limit, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

// The input must hold two entries per AU, matching the list's length.
bool OrlithSettings::setAuLimit(const OqCfgArr<float>& values)
{
    if (!copyFloats(action_unit_limit, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingPoseSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(pose_fitting_pose_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingAuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(pose_fitting_au_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingSuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(pose_fitting_su_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setAuFittingAuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(au_fitting_au_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setAuFittingSuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(au_fitting_su_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setMeshFittingAuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(mesh_fitting_au_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setMeshFittingSuSensitivity(const OqCfgArr<float>& values)
{
    if (!copyFloats(mesh_fitting_su_sensitivity, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

// Each entry must be 0 or 1 and the length must match the model's count. Otherwise copyFlags
// leaves the list unchanged.
bool OrlithSettings::setPoseFittingAuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(pose_fitting_au_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingSuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(pose_fitting_su_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setAuFittingAuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(au_fitting_au_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setAuFittingSuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(au_fitting_su_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setMeshFittingAuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(mesh_fitting_au_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setMeshFittingSuUse(const OqCfgArr<int>& values)
{
    if (!copyFlags(mesh_fitting_su_use, values))
        return false;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setAuNames(const OqCfgArr<std::string>& names)
{
    // The count must equal auModelAuCount exactly. After a setAuFittingModel unload, that is 0,
    // which makes an empty input succeed and still raise CHANGE_MODELS.
    if (names.count != auModelAuCount || names.count < 0)
        return false;
    if (names.count > 0 && (!names.data || !au_names))
        return false;
    // Every name is checked before any is copied, so one empty string rejects the whole call and
    // keeps the old names.
    for (int i = 0; i < names.count; ++i)
        if (names.data[i].empty())
            return false;
    for (int i = 0; i < names.count; ++i)
        au_names[i] = names.data[i];
    changeFlags |= CHANGE_MODELS;
    return true;
}

// Frees only the lists owned by one stage. releaseList nulls each pointer, so releasing an
// already-empty stage does nothing.
void OrlithSettings::releaseModelLists(ModelRole role)
{
    switch (role) {
    case POSE_MODEL:
        releaseList(pose_fitting_au_use);
        releaseList(pose_fitting_su_use);
        releaseList(pose_fitting_pose_sensitivity);
        releaseList(pose_fitting_au_sensitivity);
        releaseList(pose_fitting_su_sensitivity);
        break;
    case AU_MODEL:
        releaseList(au_fitting_au_use);
        releaseList(au_fitting_su_use);
        releaseList(au_fitting_au_sensitivity);
        releaseList(au_fitting_su_sensitivity);
        // The AU stage also owns the limit list and the names, both sized by its AU count.
        releaseList(action_unit_limit);
        delete[] au_names;
        au_names = nullptr;
        break;
    case MESH_MODEL:
        releaseList(mesh_fitting_au_use);
        releaseList(mesh_fitting_su_use);
        releaseList(mesh_fitting_au_sensitivity);
        releaseList(mesh_fitting_su_sensitivity);
        break;
    }
}

// Expects the role's pointers to be null; setModel releases them first. New lists hold defaults,
// so values set earlier for the old model are not carried over.
void OrlithSettings::createModelLists(ModelRole role, int au, int su)
{
    switch (role) {
    case POSE_MODEL:
        pose_fitting_au_use = newIntList(au, 1);
        pose_fitting_au_sensitivity = newFloatList(au, 100.0f);
        pose_fitting_su_use = newIntList(su, 1);
        pose_fitting_su_sensitivity = newFloatList(su, 100.0f);
        pose_fitting_pose_sensitivity = newFloatList(6, 1.0f);
        break;
    case AU_MODEL:
        au_fitting_au_use = newIntList(au, 1);
        au_fitting_au_sensitivity = newFloatList(au, 100.0f);
        au_fitting_su_use = newIntList(su, 1);
        au_fitting_su_sensitivity = newFloatList(su, 0.01f);
        // Each AU gets a pair, starting at -1 and then 1. For au = 2 the list is -1, 1, -1, 1.
        // This differs from the 0 used when loading a configuration file.
        action_unit_limit = cvCreateMat(2 * au, 1, CV_32FC1);
        for (int i = 0; i < au; ++i) {
            CV_MAT_ELEM(*action_unit_limit, float, 2 * i, 0) = -1.0f;
            CV_MAT_ELEM(*action_unit_limit, float, 2 * i + 1, 0) = 1.0f;
        }
        au_names = new std::string[size_t(au)];
        break;
    case MESH_MODEL:
        mesh_fitting_au_use = newIntList(au, 1);
        mesh_fitting_au_sensitivity = newFloatList(au, 100.0f);
        mesh_fitting_su_use = newIntList(su, 1);
        mesh_fitting_su_sensitivity = newFloatList(su, 0.1f);
        break;
    }
}

bool OrlithSettings::setModel(ModelRole role, const std::string& name)
{
    // References select the role's own fields, so the code below handles all three stages. Any
    // role other than pose or AU falls through to the mesh fields.
    std::string& model =
        role == POSE_MODEL ? pose_fitting_model : role == AU_MODEL ? au_fitting_model : mesh_fitting_model;
    std::string& fdp = role == POSE_MODEL ? pose_fitting_fdp : role == AU_MODEL ? au_fitting_fdp : mesh_fitting_fdp;
    int& auCount = role == POSE_MODEL ? poseModelAuCount : role == AU_MODEL ? auModelAuCount : meshModelAuCount;
    int& suCount = role == POSE_MODEL ? poseModelSuCount : role == AU_MODEL ? auModelSuCount : meshModelSuCount;

    // An empty name or "none" unloads the stage: its lists, name, FDP and counts are cleared. The
    // disabled flag is left as it was.
    if (name.empty() || name == "none") {
        releaseModelLists(role);
        model.clear();
        fdp.clear();
        auCount = 0;
        suCount = 0;
        changeFlags |= CHANGE_MODELS;
        return true;
    }
    int counts[2] = {0, 0};
    // The file is checked before anything is released, so a missing file, or one without both
    // counts, leaves the current model and lists intact.
    if (!getAuSuFromWfm(name, configDirectory.c_str(), counts))
        return false;
    releaseModelLists(role);
    // The FDP name is kept when a model is replaced; only unloading clears it.
    model = name;
    auCount = counts[0];
    suCount = counts[1];
    createModelLists(role, counts[0], counts[1]);
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingModel(std::string name) { return setModel(POSE_MODEL, name); }
bool OrlithSettings::setAuFittingModel(std::string name) { return setModel(AU_MODEL, name); }
bool OrlithSettings::setMeshFittingModel(std::string name) { return setModel(MESH_MODEL, name); }

// An empty name clears the FDP without touching the disk. A non-empty one must open for reading
// under configDirectory; the file is only probed and closed.
bool OrlithSettings::setFdp(std::string& field, const std::string& name)
{
    if (!name.empty()) {
        FILE* f = std::fopen((configDirectory + name).c_str(), "rb");
        if (!f)
            return false;
        std::fclose(f);
    }
    field = name;
    changeFlags |= CHANGE_MODELS;
    return true;
}

bool OrlithSettings::setPoseFittingFdp(std::string name) { return setFdp(pose_fitting_fdp, name); }
bool OrlithSettings::setAuFittingFdp(std::string name) { return setFdp(au_fitting_fdp, name); }
bool OrlithSettings::setMeshFittingFdp(std::string name) { return setFdp(mesh_fitting_fdp, name); }

void OrlithSettings::enableAuModel()
{
    // The flag is raised only on an actual state change, so redundant enable or disable calls
    // trigger no model reload.
    if (auModelDisabled) {
        auModelDisabled = false;
        changeFlags |= CHANGE_MODELS;
    }
}

void OrlithSettings::disableAuModel()
{
    if (!auModelDisabled) {
        auModelDisabled = true;
        changeFlags |= CHANGE_MODELS;
    }
}

void OrlithSettings::enableMeshModel()
{
    // Mirrors the AU toggles. readUnitLists can also set meshModelDisabled when a mesh model file
    // yields no AUs.
    if (meshModelDisabled) {
        meshModelDisabled = false;
        changeFlags |= CHANGE_MODELS;
    }
}

void OrlithSettings::disableMeshModel()
{
    if (!meshModelDisabled) {
        meshModelDisabled = true;
        changeFlags |= CHANGE_MODELS;
    }
}

}  // namespace OrlithSDK
