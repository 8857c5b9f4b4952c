#pragma once
#include <SQLiteCpp/Database.h>

// A practice with a row of every kind a cloud account holds, written into a database that
// already has its schema (and usually the shipped catalog): custom and edited foods and
// recipes, export presets, clients with full histories, plans with meals, notes and export
// settings. Row ids are dense, in insertion order.
namespace test_support {

struct PracticeSize {
    int clients = 200;
    int plans = 300;
    int days = 3;            // per plan
    int meals_per_day = 5;
};

// Picks its catalog rows from what `conn` holds (at least one ingredient, dish and recipe
// without a dish); throws std::runtime_error when there is none.
void build_practice(SQLite::Database& conn, const PracticeSize& size = {});

}  // namespace test_support
