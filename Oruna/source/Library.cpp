/*
 * Gives every Library built with the same name one shared library_private record, kept in a
 * process-wide map by library_manager under a mutex. Each record counts loads and calls the native
 * load only on the first and the native unload only when the count drops to zero. A Library handle
 * remembers whether it loaded through itself, so each handle adds at most one count. The
 * destructor of the last plain handle drops a never-loaded record from the map.
 */
#include "Oruna/Library.h"

namespace ONN {

library_private::library_private(std::string name) : m_name(std::move(name)) {}

// Two loads leave the count at 2; the first unload brings it to 1 and keeps the library open, and
// the second closes it.
bool library_private::load()
{
    if (m_handle) {
        ++m_loadCount;
        return true;
    }
    const bool ok = load_native();
    if (ok)
        ++m_loadCount;
    return ok;
}

// If the native unload fails, the count stays at zero but the handle is kept, and false is
// returned; a later load then finds the handle and counts from 1 again.
bool library_private::unload()
{
    if (!m_handle)
        return false;
    if (--m_loadCount == 0 && unload_native()) {
        m_error.clear();
        m_handle = nullptr;
    }
    return m_handle == nullptr;
}

library_manager& library_manager::get_instance()
{
    static library_manager instance;
    return instance;
}

library_manager::~library_manager() { clean_all_libs(); }

// The key is the name exactly as given, so "foo" and an absolute path to the same file get
// separate records.
std::shared_ptr<library_private> library_manager::create_or_find_library(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_libraries.find(name);
    if (it != m_libraries.end())
        return it->second;
    auto record = std::make_shared<library_private>(name);
    m_libraries.emplace(name, record);
    return record;
}

// Erases only when the map entry is this very record, so a different record under the same key
// survives.
void library_manager::remove_item(const std::shared_ptr<library_private>& record)
{
    if (!record)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_libraries.find(record->get_file_name());
    if (it != m_libraries.end() && it->second == record)
        m_libraries.erase(it);
}

// Acts only on loaded records that nobody but the map still holds; setting the count to 1 makes
// the following unload reach zero and close the library.
void library_manager::clean_all_libs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_libraries) {
        if (entry.second.use_count() == 1 && entry.second->is_loaded()) {
            entry.second->set_load_count(1);
            entry.second->unload();
        }
    }
}

Library::Library(std::string name) : m_private(library_manager::get_instance().create_or_find_library(name)) {}

Library::~Library()
{
    // Held by this handle and the manager only, and not loaded through it: forget it.
    if (m_private.use_count() == 2 && m_private->get_load_count() == 0)
        library_manager::get_instance().remove_item(m_private);
    m_private.reset();
}

// A second load through the same handle adds no count and only reports the record's state.
bool Library::load()
{
    if (m_loaded)
        return m_private->is_loaded();
    const bool ok = m_private->load();
    m_loaded = ok;  // only a successful load counts as loaded through this handle
    return ok;
}

// m_loaded is cleared first, so one handle never gives back more than its single count.
bool Library::unload()
{
    if (!m_loaded)
        return false;
    m_loaded = false;
    return m_private->unload();
}

bool Library::is_loaded() const { return m_private->is_loaded(); }

// The qualified name exists only after a successful native load; before that the stored name is
// returned.
std::string Library::get_file_name() const
{
    std::string qualified = m_private->get_qualified_filename();
    return qualified.empty() ? m_private->get_file_name() : qualified;
}

std::string Library::get_error_string() const { return m_private->get_error_string(); }

const void* Library::get_method(const std::string& symbol) const { return m_private->get_method(symbol); }

}  // namespace ONN
