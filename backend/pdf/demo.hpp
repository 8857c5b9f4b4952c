#pragma once
#include <string>

namespace pdf {

// Writes a three-page sample document that uses every feature of the PDF layer (a table that
// breaks across pages with its header repeated, spans, an embedded image, a landscape page,
// Devanagari text and a rotated translucent watermark) to out_path.
// Returns 0 on success; on failure prints the reason to stderr and returns 1.
int run_demo(const std::string& out_path);

}  // namespace pdf
