/*
 * Describes the plugins that supply models: the base holds a name and a model-file suffix.
 * StaticPlugin carries initialize and create functions linked into the program. DynamicPlugin
 * finds those functions by symbol in a shared library named after the plugin. Load runs the
 * initialize function once it is found and returns 0, -1 when the library cannot be loaded, or -4
 * when no initialize entry exists. Clone makes the copy the plugin manager keeps.
 */
#include "Oruna/Plugin.h"

#include "Oruna/Library.h"

#include <cstdio>

namespace ONN {

// Null strings become empty, so the name and suffix are always usable.
Plugin::Plugin(const char* name, const char* suffix) : m_name(name ? name : ""), m_suffix(suffix ? suffix : "") {}

StaticPlugin::StaticPlugin(const char* name, InitializeMethod initialize, CreateMethod create, const char* suffix)
    : Plugin(name, suffix), m_initialize(initialize), m_create(create)
{
}

void* StaticPlugin::GetCreateMethod() const { return reinterpret_cast<void*>(m_create); }

void* StaticPlugin::GetInitializeMethod() const { return reinterpret_cast<void*>(m_initialize); }

int StaticPlugin::Load(std::string /*directory*/)
{
    auto initialize = reinterpret_cast<InitializeMethod>(GetInitializeMethod());
    if (!initialize)
        return -4;
    initialize();
    return 0;
}

Plugin* StaticPlugin::Clone() const { return new StaticPlugin(*this); }

DynamicPlugin::DynamicPlugin(const char* name, const char* initializeSymbol, const char* createSymbol,
                             const char* suffix)
    : Plugin(name, suffix),
      m_libraryName(name ? name : ""),
      m_createSymbol(createSymbol ? createSymbol : ""),
      m_initializeSymbol(initializeSymbol ? initializeSymbol : "")
{
}

// The local Library goes out of scope without unloading, so each call leaves one more load count
// on the shared record, and the library stays open for the returned symbol.
void* DynamicPlugin::GetMethod(const char* symbol) const
{
    if (!symbol)
        return nullptr;
    Library library(m_libraryName);
    if (!Utility::LoadLibrary(m_directory.c_str(), library))
        return nullptr;
    return const_cast<void*>(library.get_method(symbol));
}

void* DynamicPlugin::GetCreateMethod() const { return GetMethod(m_createSymbol.c_str()); }

void* DynamicPlugin::GetInitializeMethod() const { return GetMethod(m_initializeSymbol.c_str()); }

int DynamicPlugin::Load(std::string directory)
{
    m_directory = std::move(directory);
    Library library(m_libraryName);
    if (!Utility::LoadLibrary(m_directory.c_str(), library)) {
        std::printf("Oruna: %s\n", library.get_error_string().c_str());
        return -1;
    }
    // This resolves the symbol through a second Library handle on the same record, which adds a
    // count rather than reopening the file.
    auto initialize = reinterpret_cast<InitializeMethod>(GetInitializeMethod());
    if (!initialize)
        return -4;
    initialize();
    return 0;
}

Plugin* DynamicPlugin::Clone() const
{
    return new DynamicPlugin(m_libraryName.c_str(), m_initializeSymbol.c_str(), m_createSymbol.c_str(),
                             GetModelSuffix());
}

}  // namespace ONN
