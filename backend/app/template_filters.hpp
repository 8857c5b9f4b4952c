#pragma once
#include "templating/templating.hpp"

// The product's display filters: nut, nut_sum, num and nice_date.
namespace template_filters {

void register_filters(templating::Environment& env);

}  // namespace template_filters
