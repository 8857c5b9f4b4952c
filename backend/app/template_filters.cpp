#include "app/template_filters.hpp"

#include <stdexcept>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "nutrition/nutrient_values.hpp"

namespace template_filters {

namespace {

// The filter's one argument, given by position or by name; null when absent.
const Json& argument(const templating::Args& args, const templating::Kwargs& kwargs, const char* name) {
    static const Json none;
    if (!args.empty()) return args[0];
    if (kwargs.is_object()) {
        const auto it = kwargs.find(name);
        if (it != kwargs.end()) return *it;
    }
    return none;
}

}  // namespace

void register_filters(templating::Environment& env) {
    // A client's name as the client pages write it.
    env.add_filter("client_name", [](const Json& value, const templating::Args&, const templating::Kwargs&) {
        return value.is_string() ? Json(text::name_case(value.get<std::string>())) : Json("");
    });
    // Body weights, stored or computed, everywhere to one decimal (ties to even), so a summary
    // and the table beside it never disagree in the second decimal.
    env.add_filter("kg", [](const Json& value, const templating::Args&, const templating::Kwargs&) {
        const auto n = nutrient_values::from_json(value);
        if (!n) return Json(nutrient_values::num(value));
        return Json(nutrient_values::num(Json(numbers::round_half_even(*n, 1))));
    });
    env.add_filter("nut", [](const Json& value, const templating::Args& args, const templating::Kwargs& kwargs) {
        const Json& digits = argument(args, kwargs, "digits");
        if (!digits.is_null() && !digits.is_number_integer())
            throw std::invalid_argument("the number of decimals must be a whole number");
        const int d = digits.is_null() ? 0 : digits.get<int>();
        return Json(nutrient_values::display(nutrient_values::from_json(value), d));
    });
    env.add_filter("nut_sum", [](const Json& items, const templating::Args& args, const templating::Kwargs& kwargs) {
        const Json& key = argument(args, kwargs, "key");
        if (!key.is_string()) throw std::invalid_argument("a nutrient key is required");
        return nutrient_values::to_json(nutrient_values::meal_sum(items, key.get<std::string>()));
    });
    env.add_filter("num", [](const Json& value, const templating::Args&, const templating::Kwargs&) {
        return Json(nutrient_values::num(value));
    });
    env.add_filter("nice_date", [](const Json& value, const templating::Args&, const templating::Kwargs&) {
        return Json(nutrient_values::nice_date(value));
    });
}

}  // namespace template_filters
