#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// A form with no fields still posts as multipart/form-data: the browser sends only the closing
// delimiter ("--boundary--"). The HTTP library refuses such a body as malformed before any route
// runs, so every button that is a form of its own answered "Bad request.". These helpers let the
// server read that body itself and hand the route an empty form.
namespace web::empty_multipart {

// The boundary of a multipart/form-data content type (quotes removed), or "" when there is none.
std::string boundary_of(std::string_view content_type);

// Whether a body of `length` bytes is too short to hold any part, only the closing delimiter
// (with its line end) or nothing: a body that can carry a field always goes to the library.
bool too_short_for_a_part(std::size_t length, std::string_view boundary);

// Whether `body` is empty or the closing delimiter alone, optionally followed by a line end.
bool is_closing_only(std::string_view body, std::string_view boundary);

}  // namespace web::empty_multipart
