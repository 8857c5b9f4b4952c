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

// The week a dietitian really hands over: a diabetic client on a 7-day plan that starts on a
// Wednesday but was created on Thursday 31 Dec 2026, six meals a day in household measures,
// drinks renamed by the dietitian in English and Devanagari (made from "Hot tea (Garam
// Chai)"), a dish whose fibre is not known, day and meal notes, guidelines, three catalog
// recipes (one without method text) and a practice with a 600 x 240 logo named
// REALISTIC_LOGO (the caller writes the image into the upload folder when it wants one).
// Day 4 is the long day. Returns the plan id.
inline constexpr const char* REALISTIC_LOGO = "clinic-logo.png";
long long insert_realistic_week(SQLite::Database& conn);

}  // namespace test_support
