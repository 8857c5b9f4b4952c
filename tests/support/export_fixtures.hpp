#pragma once
#include <string>

#include <SQLiteCpp/Database.h>

#include "common/json.hpp"

// Plans and snapshots for the export tests and benchmarks.
namespace test_support {

// A snapshot shaped as build_export_snapshot makes it, without a database: `days` days of
// `slots` meal slots with `items` foods each, the given configuration (normalised for the day
// count), a practice with name and contact, a client with a few details, guidelines, one
// recommendation and one recipe. Numbers are plausible and deterministic.
Json sample_snapshot(int days, int slots, int items, const Json& config = Json::object());

// A plan in the database: `days` days, each with `slots` of the ten slot keys filled with
// `items` dishes (some made from one recipe), per-meal and day notes, guidelines and targets.
// Returns the plan id; the client is inserted as well.
long long insert_sample_plan(SQLite::Database& conn, int days, int slots, int items,
                             const std::string& name = "Weight loss plan");

}  // namespace test_support
