#pragma once
#include <filesystem>
#include <memory>

#include <SQLiteCpp/Database.h>

#include "cloud_fixture.hpp"
#include "support/practice_fixture.hpp"
#include "support/test_app.hpp"

// A practice kept locally for years, ready to move: the shipped catalog with the practice's
// rows, its logo (and one client report) in the upload folder, signed in to a fresh account
// whose lease this installation holds, and the migration's flags on.
namespace cloud_test {

struct LegacyPractice {
    explicit LegacyPractice(const test_support::PracticeSize& size, bool with_report = true);
    ~LegacyPractice();
    std::unique_ptr<SQLite::Database> conn() const;
    std::filesystem::path uploads() const { return data.path() / "uploads"; }
    // The account's records as the local database holds them, canonical JSON (see below).
    std::string records_text() const;

    test_support::TempDataDir data;
    Session session;
    long long generation = 0;
};

// The records of `db` as canonical JSON, without the practice's logo reference: that names the
// logo's cloud document, which exists only once the practice has moved.
std::string records_text_of(SQLite::Database& db);

// Whether the shipped catalog is there to build a practice on.
bool have_seed();

}  // namespace cloud_test
