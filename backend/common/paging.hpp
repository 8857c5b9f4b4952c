#pragma once
#include <optional>
#include <string>

// The pages that list the practice show one page of rows at a time, reached by the row the
// page starts after (the next page) or ends before (the previous one): a position that stays
// put while rows are added above it, and that a database index can seek to.
namespace paging {

// Rows per page: QUORVINA_LIST_PAGE_SIZE when it is a whole number from 5 to 5000, else 50.
int page_size();
// For tests and benchmarks; 0 returns to the setting.
void set_page_size_for_testing(int rows);

struct Cursor {
    std::optional<long long> after;   // the page starts after this row
    std::optional<long long> before;  // the page ends before this row
    bool backward() const { return !after && before.has_value(); }
};

// The cursor of the query values `after` and `before` (whole numbers; anything else is absent).
Cursor cursor_of(const std::string& after, const std::string& before);

// Where a page of rows sits: the rows next to it, when there are some.
struct Links {
    std::optional<long long> prev_before;  // first row of this page, when earlier rows exist
    std::optional<long long> next_after;   // last row of this page, when later rows exist
};

}  // namespace paging
