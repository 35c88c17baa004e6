#pragma once

#include "Oruna/ModelParams.h"

#include <string>

namespace ONN {

class INNModel;

// Entry points of a backend.
typedef void (*InitializeMethod)();
typedef INNModel* (*CreateMethod)(ModelParams params);

// A backend as the engine sees it: a name, the suffix its model files add to a
// model path, an initialise entry run once and a create entry making models.
class Plugin {
public:
    Plugin(const char* name, const char* suffix);
    virtual ~Plugin() = default;

    // The entries as untyped pointers; null when there is none.
    virtual void* GetCreateMethod() const = 0;
    virtual void* GetInitializeMethod() const = 0;
    // Makes the backend ready: 0, or -1 (library not loadable) / -4 (no initialise entry).
    virtual int Load(std::string directory) = 0;
    // A new plugin of the same kind and contents, owned by the caller.
    virtual Plugin* Clone() const = 0;

    const char* GetName() const { return m_name.c_str(); }
    const char* GetModelSuffix() const { return m_suffix.c_str(); }

protected:
    Plugin(const Plugin&) = default;
    Plugin& operator=(const Plugin&) = default;

private:
    std::string m_name;
    std::string m_suffix;
};

// A backend linked into the program.
class StaticPlugin : public Plugin {
public:
    StaticPlugin(const char* name, InitializeMethod initialize, CreateMethod create, const char* suffix);

    void* GetCreateMethod() const override;
    void* GetInitializeMethod() const override;
    int Load(std::string directory) override;
    Plugin* Clone() const override;

private:
    InitializeMethod m_initialize;
    CreateMethod m_create;
};

// A backend taken from a shared library (named after the plugin) at run time.
class DynamicPlugin : public Plugin {
public:
    DynamicPlugin(const char* name, const char* initializeSymbol, const char* createSymbol, const char* suffix);

    void* GetCreateMethod() const override;
    void* GetInitializeMethod() const override;
    int Load(std::string directory) override;
    Plugin* Clone() const override;

    const char* GetLoaderName() const { return m_libraryName.c_str(); }
    // The symbol's address in the plugin's library; null when the library does
    // not load or lacks the symbol.
    void* GetMethod(const char* symbol) const;

private:
    std::string m_directory;
    std::string m_libraryName;
    std::string m_createSymbol;
    std::string m_initializeSymbol;
};

}  // namespace ONN
