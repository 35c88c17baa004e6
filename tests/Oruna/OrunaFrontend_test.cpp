/*
 * Drives ONN::CreateFrontend, the IInfergate objects it returns and PluginManager with a fake
 * backend built from free functions and small INNModel and INNRunner classes, wrapped in
 * StaticPlugin objects. The fake records what it received in file-scope globals: the last
 * ModelParams, path and key, a count of initialise calls, and a log of destructor messages that
 * shows deletion order. CreateFrontend loads the plugin through the process-wide manager, which
 * initialises each plugin once. It then calls the create function with the model path plus the
 * plugin's suffix, and on failure returns null with a negative status. The counts asserted assume
 * g_initializeCalls starts each test at zero.
 */
#include "Oruna/Infergate.h"
#include "Oruna/Plugin.h"
#include "Oruna/PluginManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using ONN::ForwardParams;
using ONN::IInfergate;
using ONN::INNModel;
using ONN::INNRunner;
using ONN::ModelParams;

namespace {

// What the fake backend saw and did, in order.
std::vector<std::string> g_log;
// Atomic because the threaded PluginManager test calls fakeInitialize from eight threads at once.
std::atomic<int> g_initializeCalls{0};
// Sets what IsLoaded reports for each FakeModel created afterwards; StatusCodes turns it off to
// get a model that did not load.
bool g_loadModels = true;
ModelParams g_lastParams;
std::string g_lastPath;
std::vector<unsigned char> g_lastKey;

class FakeRunner : public INNRunner {
public:
    explicit FakeRunner(int id) : m_id(id) {}
    // Destructors append to g_log: runners log their id, models log model.
    ~FakeRunner() override { g_log.push_back("runner " + std::to_string(m_id)); }
    const void* Forward(ForwardParams<float>) override { return nullptr; }
    const void* Forward(ForwardParams<unsigned char>) override { return nullptr; }
    bool IsInitialized() const override { return true; }

private:
    int m_id;
};

class FakeModel : public INNModel {
public:
    explicit FakeModel(bool loaded) : m_loaded(loaded) {}
    ~FakeModel() override { g_log.push_back("model"); }
    // Ids count up from 1 per model, so a frontend's first two runners are 1 and 2 and the next
    // one from the same model is 3.
    INNRunner* CreateRunner() override { return new FakeRunner(++m_runners); }
    bool IsLoaded() const override { return m_loaded; }
    int GetOutputSize() override { return 4; }
    int GetOutputCount() const override { return 1; }
    int GetOutputElementCount(int index) const override { return index == 0 ? 1 : 0; }

private:
    bool m_loaded;
    int m_runners = 0;
};

void fakeInitialize() { ++g_initializeCalls; }

INNModel* fakeCreate(ModelParams params)
{
    // Copies keyLength key bytes, or none when key is null, so a null key shows as an empty
    // vector.
    g_lastParams = params;
    g_lastPath = params.path ? params.path : "";
    g_lastKey.assign(params.key, params.key + (params.key ? params.keyLength : 0));
    return new FakeModel(g_loadModels);
}

// Always returns no model, which CreateFrontend must report as -6.
INNModel* nullCreate(ModelParams) { return nullptr; }

}  // namespace

TEST(CreateFrontend, LoadsThePluginOnceAndPassesTheParameters)
{
    // The suffix is appended to the model path, so models/net reaches the create function as
    // models/net.sfx.
    ONN::StaticPlugin plugin("FAKE", fakeInitialize, fakeCreate, ".sfx");
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<unsigned char>(i * 7);

    // Starting at 99 shows that a successful CreateFrontend writes 0.
    int status = 99;
    // Arguments are path, plugin, status, key, key length and thread count; all but status reach
    // fakeCreate through ModelParams.
    std::unique_ptr<IInfergate> first(ONN::CreateFrontend("models/net", plugin, status, key, 16, 3));
    ASSERT_TRUE(first);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(g_initializeCalls, 1);
    EXPECT_EQ(g_lastPath, "models/net.sfx");
    EXPECT_EQ(g_lastKey, std::vector<unsigned char>(key, key + 16));
    EXPECT_EQ(g_lastParams.keyLength, 16);
    EXPECT_EQ(g_lastParams.threadCount, 3);

    status = 99;
    std::unique_ptr<IInfergate> second(ONN::CreateFrontend("other", plugin, status, nullptr, 0, 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(status, 0);
    // The plugin is already loaded, so the second frontend does not initialise it again.
    EXPECT_EQ(g_initializeCalls, 1);
    EXPECT_TRUE(g_lastKey.empty());
    EXPECT_TRUE(ONN::GetPluginManager().IsLoaded(plugin));

    // The unused form does nothing.
    status = 5;
    EXPECT_EQ(ONN::CreateFrontend("x", plugin, key, 16, 1, status), nullptr);
    EXPECT_EQ(status, 5);
}

TEST(CreateFrontend, StatusCodes)
{
    int status = 0;
    // Without an initialise function the status is -4 and the plugin is not counted as loaded.
    ONN::StaticPlugin noInit("NOINIT", nullptr, fakeCreate, "");
    EXPECT_EQ(ONN::CreateFrontend("m", noInit, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -4);
    EXPECT_FALSE(ONN::GetPluginManager().IsLoaded(noInit));

    // Without a create function the status is -5, yet the plugin counts as loaded.
    ONN::StaticPlugin noCreate("NOCREATE", fakeInitialize, nullptr, "");
    EXPECT_EQ(ONN::CreateFrontend("m", noCreate, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -5);
    EXPECT_TRUE(ONN::GetPluginManager().IsLoaded(noCreate));
    EXPECT_EQ(g_initializeCalls, 1);

    ONN::StaticPlugin nullModel("NULLMODEL", fakeInitialize, nullCreate, "");
    // A null model gives -6, the same code as a model that reports it did not load.
    EXPECT_EQ(ONN::CreateFrontend("m", nullModel, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -6);

    ONN::StaticPlugin plugin("FAKE", fakeInitialize, fakeCreate, "");
    g_loadModels = false;
    // Cleared so that only the rejected model's destruction is recorded.
    g_log.clear();
    EXPECT_EQ(ONN::CreateFrontend("m", plugin, status, nullptr, 0, 1), nullptr);
    EXPECT_EQ(status, -6);
    EXPECT_EQ(g_log, std::vector<std::string>{"model"});  // the unloaded model is freed at once
    EXPECT_TRUE(ONN::GetPluginManager().IsLoaded(plugin));

    g_loadModels = true;
    std::unique_ptr<IInfergate> frontend(ONN::CreateFrontend("m", plugin, status, nullptr, 0, 1));
    EXPECT_TRUE(frontend);
    EXPECT_EQ(status, 0);
}

TEST(Infergate, DeletesItsRunnersInCreationOrderThenItsModel)
{
    ONN::StaticPlugin plugin("FAKE", fakeInitialize, fakeCreate, "");
    int status = 0;
    // A raw pointer lets the delete happen after the log is cleared.
    IInfergate* frontend = ONN::CreateFrontend("m", plugin, status, nullptr, 0, 1);
    ASSERT_NE(frontend, nullptr);
    // GetModel returns the same model each time, and the frontend keeps each runner it creates.
    INNModel* model = frontend->GetModel();
    INNRunner* a = frontend->CreateRunner();
    INNRunner* b = frontend->CreateRunner();
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(frontend->GetModel(), model);

    // A runner made from the model belongs to its caller.
    std::unique_ptr<INNRunner> own(model->CreateRunner());
    own.reset();
    // Runners 1 and 2 stay with the frontend, so only the caller's runner 3 is logged.
    EXPECT_EQ(g_log, std::vector<std::string>{"runner 3"});

    g_log.clear();
    delete frontend;
    EXPECT_EQ(g_log, (std::vector<std::string>{"runner 1", "runner 2", "model"}));
}

TEST(PluginManager, KeepsItsOwnCopiesAndTheDirectory)
{
    // Static so that the local struct's members can use it; a local class cannot use the enclosing
    // function's automatic variables.
    static std::vector<std::string> directories;
    struct RecordingPlugin : ONN::StaticPlugin {
        // Every instance, copies included, counts itself in *m_live while it exists.
        RecordingPlugin(const char* name, int* live) : StaticPlugin(name, fakeInitialize, fakeCreate, ""), m_live(live)
        {
            ++*m_live;
        }
        RecordingPlugin(const RecordingPlugin& other) : StaticPlugin(other), m_live(other.m_live) { ++*m_live; }
        ~RecordingPlugin() override { --*m_live; }
        int Load(std::string directory) override
        {
            directories.push_back(directory);
            return StaticPlugin::Load(directory);
        }
        Plugin* Clone() const override { return new RecordingPlugin(*this); }
        int* m_live;
    };

    int live = 0;
    {
        ONN::PluginManager manager;
        EXPECT_STREQ(manager.GetPluginsDirectory(), "./");
        RecordingPlugin a("A", &live), b("B", &live);
        // The manager passes its directory at load time, ./ for A and plugins/ for B, and keeps a
        // Clone of each plugin, making four live instances. Leaving the block destroys a, b and
        // the manager, and live reaches 0 only if the manager frees its copies.
        EXPECT_EQ(manager.Load(a), 0);
        manager.SetPluginsDirectory("plugins/");
        EXPECT_STREQ(manager.GetPluginsDirectory(), "plugins/");
        EXPECT_EQ(manager.Load(b), 0);
        EXPECT_EQ(manager.Load(a), 0);  // already loaded: not loaded again
        EXPECT_EQ(directories, (std::vector<std::string>{"./", "plugins/"}));
        EXPECT_EQ(live, 4);  // two plugins, two copies
        EXPECT_EQ(g_initializeCalls, 2);
    }
    EXPECT_EQ(live, 0);
}

TEST(PluginManager, LoadsOnceWhenAskedFromSeveralThreads)
{
    ONN::PluginManager manager;
    ONN::StaticPlugin plugin("FAKE", fakeInitialize, fakeCreate, "");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Each of the eight calls must return 0, including those that did not do the load, while
    // fakeInitialize runs once.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (manager.Load(plugin) != 0)
                ++failures;
        });
    // Joining every thread first makes the counters final before they are checked.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_initializeCalls, 1);
}

TEST(Initialize, SetsThePluginDirectoryAndKeepsLoadedPlugins)
{
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "./");
    ONN::StaticPlugin plugin("FAKE", fakeInitialize, fakeCreate, "");
    int status = 0;
    std::unique_ptr<IInfergate> frontend(ONN::CreateFrontend("m", plugin, status, nullptr, 0, 1));
    // Initialize sets the global plugin directory, even to an empty string, without unloading
    // anything, so a new frontend does not initialise the plugin again.
    ONN::Initialize("");
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "");
    EXPECT_TRUE(ONN::GetPluginManager().IsLoaded(plugin));
    ONN::Initialize("/other/");
    EXPECT_STREQ(ONN::GetPluginManager().GetPluginsDirectory(), "/other/");
    std::unique_ptr<IInfergate> again(ONN::CreateFrontend("m", plugin, status, nullptr, 0, 1));
    EXPECT_TRUE(again);
    EXPECT_EQ(g_initializeCalls, 1);
}
