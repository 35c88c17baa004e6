/*
 * Exercises Library, which opens a shared library by name and finds symbols in it, and the
 * library_manager that keeps one shared record and load count per name. Also covers
 * Utility::LoadLibrary, which prints failures, and DynamicPlugin, which takes its initialise and
 * create functions from a library. Two test libraries export kvtest_library_id, so each test can
 * tell which file was opened. Relative and absolute names try the lib prefix and .so suffix in
 * different orders, and a file that exists but fails to load ends the search. A failure leaves the
 * handle unloaded with an error string, and the handle can be loaded later.
 */
#include "Oruna/Infergate.h"
#include "Oruna/Library.h"
#include "Oruna/Plugin.h"
#include "Oruna/PluginManager.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using ONN::Library;

namespace {

// File names are appended with no separator, so the directory must end in one.
const std::string kLibDir = ORUNA_TEST_LIB_DIR;  // holds libkvtest.so (id 1) and kvtest.so (id 2)

int libraryId(const Library& library)
{
    // A missing symbol gives -1, which neither test library uses as its id.
    auto id = reinterpret_cast<int (*)()>(const_cast<void*>(library.get_method("kvtest_library_id")));
    return id ? id() : -1;
}

void copyInto(const fixtures::TempDir& dir, const std::string& name)
{
    // With default options std::filesystem::copy_file throws if the target exists, so each name
    // goes into a directory once.
    fs::copy_file(kLibDir + name, dir.path() + name);
}

}  // namespace

TEST(Library, RelativeNamesTryLibPrefixAndSoSuffixFirst)
{
    struct Case {
        const char* name;
        int id;
        const char* file;
    };
    // Relative names go through the dynamic loader's search path (the test's run path).
    const Case cases[] = {
        {"kvtest", 1, "libkvtest.so"},      // libkvtest.so before kvtest.so
        {"libkvtest.so", 1, "libkvtest.so"},
        {"kvtest.so", 1, "libkvtest.so"},   // the suffix is kept, the prefix still tried first
    };
    for (const Case& c : cases) {
        Library library(c.name);
        ASSERT_TRUE(library.load()) << c.name << ": " << library.get_error_string();
        EXPECT_EQ(libraryId(library), c.id) << c.name;
        // The loader's search picks the directory, so only the file name part of the loaded path
        // is compared.
        EXPECT_EQ(fs::path(library.get_file_name()).filename(), c.file) << c.name;
        EXPECT_EQ(library.get_error_string(), "");
    }
}

TEST(Library, AbsoluteNamesTryThePlainNameFirst)
{
    {
        // <dir>/kvtest is missing, <dir>/kvtest.so comes before <dir>/libkvtest.so.
        Library library(kLibDir + "kvtest");
        ASSERT_TRUE(library.load()) << library.get_error_string();
        EXPECT_EQ(libraryId(library), 2);
        EXPECT_EQ(library.get_file_name(), kLibDir + "kvtest.so");
    }
    fixtures::TempDir dir;
    copyInto(dir, "libkvtest.so");
    // With only libkvtest.so present, the prefix goes before the last path part: <dir>/kvtest is
    // loaded as <dir>/libkvtest.so.
    Library onlyLib(dir.path() + "kvtest");
    ASSERT_TRUE(onlyLib.load()) << onlyLib.get_error_string();
    EXPECT_EQ(libraryId(onlyLib), 1);
    EXPECT_EQ(onlyLib.get_file_name(), dir.path() + "libkvtest.so");
}

TEST(Library, AnExistingFileThatDoesNotLoadEndsTheSearch)
{
    fixtures::TempDir dir;
    copyInto(dir, "kvtest.so");
    // The plain name now exists but is not a library, so the search stops there although kvtest.so
    // beside it would load.
    dir.writeText("kvtest", "not a library");
    const std::string name = dir.path() + "kvtest";
    Library library(name);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ONN::Utility::LoadLibrary("", library));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(library.is_loaded());
    const std::string error = library.get_error_string();
    // rfind from position 0 checks a prefix; name occurring again later shows that the loader's
    // own message names the file too.
    EXPECT_EQ(error.rfind("Cannot load library " + name + " ", 0), 0u) << error;
    EXPECT_NE(error.find(name), error.rfind(name)) << "the loader's message names the file: " << error;
    EXPECT_EQ(out, "Oruna: Cannot load " + name + ". " + error + "\n");
}

TEST(Library, FailedLoadLeavesNothingLoadedAndCanBeRetried)
{
    fixtures::TempDir dir;
    const std::string name = dir.path() + "kvtest";
    Library library(name);
    // Every attempt must fail alike, and unload on a handle that holds no load returns false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ONN::Utility::LoadLibrary("", library));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Oruna: Cannot load " + name + ". " + library.get_error_string() + "\n");
        EXPECT_FALSE(library.is_loaded());
        EXPECT_FALSE(library.unload());
    }
    EXPECT_EQ(library.get_error_string().rfind("Cannot load library " + name + " ", 0), 0u);

    // The handle was not marked as loaded: once the file is there, it loads.
    copyInto(dir, "kvtest.so");
    // The handle was never marked loaded, so it loads once the file appears; an absent symbol
    // gives null.
    EXPECT_TRUE(library.load());
    EXPECT_TRUE(library.is_loaded());
    EXPECT_EQ(libraryId(library), 2);
    EXPECT_EQ(library.get_method("no_such_symbol"), nullptr);
}

TEST(Library, HandlesOfOneNameShareOneRecord)
{
    const std::string name = kLibDir + "libkvtest.so";
    Library first(name);
    Library second(name);
    ASSERT_TRUE(first.load());
    EXPECT_TRUE(first.load());  // a second load through the same handle counts nothing
    ASSERT_TRUE(second.load());
    // create_or_find_library finds the record both handles share, counting one load per handle.
    auto record = ONN::library_manager::get_instance().create_or_find_library(name);
    EXPECT_EQ(record->get_load_count(), 2);

    // unload returns true only when it brings the shared count to 0.
    EXPECT_FALSE(first.unload());  // still loaded through the other handle
    EXPECT_TRUE(second.is_loaded());
    EXPECT_EQ(record->get_load_count(), 1);
    EXPECT_FALSE(first.unload());  // this handle no longer holds a load
    EXPECT_TRUE(second.unload());
    EXPECT_FALSE(second.is_loaded());
    EXPECT_EQ(record->get_load_count(), 0);
}

TEST(DynamicPlugin, LoadsThroughItsLibrary)
{
    ONN::PluginManager manager;
    // Arguments are the library path, the initialise and create symbol names and the model suffix.
    ONN::DynamicPlugin plugin((kLibDir + "libkvtest.so").c_str(), "kvtest_initialize", "kvtest_create", ".m");
    EXPECT_STREQ(plugin.GetLoaderName(), (kLibDir + "libkvtest.so").c_str());
    // Two loads run the library's initialise function once; libkvtest.so has no kvtest_create, so
    // the create method stays null.
    EXPECT_EQ(manager.Load(plugin), 0);
    EXPECT_EQ(manager.Load(plugin), 0);
    EXPECT_TRUE(manager.IsLoaded(plugin));
    auto calls = reinterpret_cast<int (*)()>(plugin.GetMethod("kvtest_initialize_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(plugin.GetCreateMethod(), nullptr);

    // A Clone keeps the name, the suffix and the initialise function already found.
    std::unique_ptr<ONN::Plugin> copy(plugin.Clone());
    EXPECT_STREQ(copy->GetName(), plugin.GetName());
    EXPECT_STREQ(copy->GetModelSuffix(), ".m");
    EXPECT_NE(copy->GetInitializeMethod(), nullptr);
}

TEST(DynamicPlugin, ReportsItsFailuresThroughCreateFrontend)
{
    int status = 99;
    // No create entry in the library.
    ONN::DynamicPlugin noCreate((kLibDir + "libkvtest.so").c_str(), "kvtest_initialize", "kvtest_create", "");
    EXPECT_EQ(ONN::CreateFrontend("model", noCreate, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -5);

    // No initialise entry.
    ONN::DynamicPlugin noInit((kLibDir + "kvtest.so").c_str(), "kvtest_initialize", "kvtest_create", "");
    EXPECT_EQ(ONN::CreateFrontend("model", noInit, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -4);
    EXPECT_FALSE(ONN::GetPluginManager().IsLoaded(noInit));

    // No library at all: the loader's line, then the plugin's.
    fixtures::TempDir dir;
    const std::string missing = dir.path() + "nothing";
    ONN::DynamicPlugin absent(missing.c_str(), "kvtest_initialize", "kvtest_create", "");
    testing::internal::CaptureStdout();
    // A missing library gives -1 and two lines: LoadLibrary's, then one with the same error behind
    // the Oruna prefix.
    EXPECT_EQ(ONN::CreateFrontend("model", absent, status, nullptr, 0, 1), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1);
    const std::string error = "Cannot load library " + missing + " ";
    EXPECT_EQ(out.rfind("Oruna: Cannot load " + missing + ". " + error, 0), 0u) << out;
    EXPECT_NE(out.find("\nOruna: " + error), std::string::npos) << out;
    EXPECT_FALSE(ONN::GetPluginManager().IsLoaded(absent));
}
