#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

// Results computed from the whole food catalog (the food listing's index and counts, the JSON
// text of pages that embed every food), kept until the catalog changes.
//
// Every write to a catalog table bumps the database's catalog revision (triggers of the
// schema), so a cached value is reused exactly while the database file, and the catalog in
// it, are the ones it was built from; whatever writes the catalog, nothing has to remember to
// invalidate.
namespace catalog_cache {

// The catalog revision of `conn`'s database; nullopt when it has none (a database the schema
// script has not run on yet), and then nothing is cached.
std::optional<std::int64_t> revision(SQLite::Database& conn);

// Which revision a value follows: the catalog's, or the practice's (clients, appointments and
// diet plans, bumped the same way by triggers), for values computed from the practice.
enum class Follows { Catalog, Practice };

// The value cached under `name` for the current request's database and its catalog (or
// practice) revision, built with `build(conn)` when there is none or it is stale. Safe from any
// thread; callers that miss at the same time may each build it, and one of the results is kept.
// Names are shared by both kinds: give each value its own.
std::shared_ptr<const void> get_erased(const std::string& name,
                                       const std::function<std::shared_ptr<const void>(SQLite::Database&)>& build,
                                       Follows follows = Follows::Catalog);

template <class T>
std::shared_ptr<const T> get(const std::string& name, const std::function<T(SQLite::Database&)>& build) {
    return std::static_pointer_cast<const T>(get_erased(
        name, [&build](SQLite::Database& conn) -> std::shared_ptr<const void> {
            return std::make_shared<const T>(build(conn));
        }));
}

// Text cached the same way (a page's embedded JSON).
inline std::shared_ptr<const std::string> text(const std::string& name,
                                               const std::function<std::string(SQLite::Database&)>& build) {
    return get<std::string>(name, build);
}

// Drops every cached value (after the database file was replaced in place, e.g. a restore).
void clear();

}  // namespace catalog_cache
