// POSIX back end of the library records, and the loading routine of the plugins.
#include "Oruna/Library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <vector>

namespace ONN {

namespace {

// Used only with non-empty prefixes, so a candidate such as "libfoo" is never tried as
// "liblibfoo".
bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Tells a path that can be opened for reading apart from one that cannot; the file is closed at
// once and nothing is read.
bool fileOpens(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

}  // namespace

// Tries every prefix/suffix pair in order and stops at the first dlopen that succeeds. For the
// relative name "foo" with version "1" the candidates are libfoo.so.1, libfoo, foo.so.1 and foo,
// and dlopen searches its usual paths for each. For the absolute "/opt/x/foo" with no version they
// are /opt/x/foo, /opt/x/foo.so, /opt/x/libfoo and /opt/x/libfoo.so, so the exact path is tried
// first.
bool library_private::load_native()
{
    std::vector<std::string> prefixes = {"lib"};
    std::vector<std::string> suffixes = {m_version.empty() ? std::string(".so") : ".so." + m_version};

    std::string directory;
    std::string base = m_name;
    const bool absolute = startsWith(m_name, "/");
    if (absolute) {
        const size_t slash = m_name.find_last_of('/');
        directory = m_name.substr(0, slash + 1);
        base = m_name.substr(slash + 1);
        prefixes.insert(prefixes.begin(), "");
        suffixes.insert(suffixes.begin(), "");
    } else {
        prefixes.emplace_back("");
        suffixes.emplace_back("");
    }

    void* handle = nullptr;
    std::string opened;
    std::string lastError;
    bool stopped = false;
    for (size_t p = 0; p < prefixes.size() && !handle && !stopped; ++p) {
        for (size_t s = 0; s < suffixes.size() && !handle && !stopped; ++s) {
            const std::string& prefix = prefixes[p];
            const std::string& suffix = suffixes[s];
            // Skips the whole pair when the name already carries either part, so the relative
            // "libm" yields only "libm.so" and "libm".
            if ((!prefix.empty() && startsWith(base, prefix)) || (!suffix.empty() && endsWith(base, suffix)))
                continue;
            const std::string candidate = directory + prefix + base + suffix;
            // Clears any earlier error so that the message read after a failure belongs to this
            // dlopen.
            dlerror();
            handle = dlopen(candidate.c_str(), RTLD_NOW);
            if (handle) {
                opened = candidate;
                break;
            }
            const char* err = dlerror();
            lastError = err ? err : "";
            // An existing file that does not load ends the search.
            if (absolute && fileOpens(candidate))
                stopped = true;
        }
    }

    // lastError holds the message from the last candidate tried, not from every candidate.
    if (!handle) {
        m_error = "Cannot load library " + m_name + " " + lastError;
        return false;
    }
    m_handle = handle;
    m_qualifiedFileName = opened;
    m_error.clear();
    // The loader's link map gives the path it actually resolved, which replaces the candidate name
    // when it is non-empty.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        m_qualifiedFileName = map->l_name;
    return true;
}

// m_handle is left set here; library_private::unload clears it only when this returns true.
bool library_private::unload_native()
{
    if (!m_handle)
        return false;
    dlerror();
    if (dlclose(m_handle) != 0) {
        const char* err = dlerror();
        m_error = "Cannot unload library: '" + m_name + "'" + (err ? err : "");
        return false;
    }
    return true;
}

// A missing symbol gives null from dlsym, and m_error is left unchanged.
const void* library_private::get_method(const std::string& symbol) const
{
    if (!m_handle)
        return nullptr;
    return dlsym(m_handle, symbol.c_str());
}

namespace Utility {

// Any search happens in Library::load; on failure the message goes to stdout.
bool LoadLibrary(const char* /*directory*/, Library& library)
{
    if (library.load())
        return true;
    std::printf("Oruna: Cannot load %s. %s\n", library.get_file_name().c_str(), library.get_error_string().c_str());
    return false;
}

}  // namespace Utility

}  // namespace ONN
