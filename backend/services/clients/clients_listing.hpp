#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/paging.hpp"
#include "services/clients/clients_service.hpp"

// The client list a page at a time: its search, filters, tab and sort applied by the database
// over the list's indexes, so a page costs the same for fifty clients or twenty thousand.
namespace clients_listing {

// What the list is asked to show; values as the request gives them, trimmed.
struct View {
    std::string q, goal, diet, sort, tab;
};

struct Counts {
    long long total = 0;  // clients matching the search and filters
    long long needs = 0;  // of those, clients with an open appointment due (the last 30 days to today)
};

// Kept per practice revision and day for views without a search; a search counts its matches.
Counts counts(const View& view);

struct Page {
    std::vector<clients_service::ListedClient> rows;
    paging::Links links;
};

// Up to `size` clients of the view from the cursor on, in the list's order: name (ASCII
// case-insensitive) A-Z or Z-A, or newest first with undated clients last; equal keys put the
// newer client (higher id) first, or with a search the order the search found them in. A cursor row that no longer exists gives the first page, and
// so does "previous" from the second page, so that page one is always the same page.
Page page(const View& view, const paging::Cursor& cursor, int size);

}  // namespace clients_listing
