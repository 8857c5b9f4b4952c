#include "services/clients/reproductive_health_service.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/form_values.hpp"

namespace reproductive_health_service {

namespace {

constexpr Choice YES_NO[] = {{"yes", "Yes"}, {"no", "No"}};
constexpr Choice CYCLE[] = {{"regular", "Regular"}, {"irregular", "Irregular"}, {"not_applicable", "Not applicable"}};
constexpr Choice MENOPAUSE[] = {{"premenopause", "Premenopause"},
                                {"perimenopause", "Perimenopause"},
                                {"postmenopause", "Postmenopause"},
                                {"unsure", "Unsure"}};

}  // namespace

constinit const std::array<ChoiceField, 4> CHOICES = {{
    {"pregnancy_status", YES_NO},
    {"breastfeeding_status", YES_NO},
    {"cycle_regularity", CYCLE},
    {"menopausal_status", MENOPAUSE},
}};

constinit const std::array<std::string_view, 8> FIELDS = {
    "pregnancy_status", "breastfeeding_status", "cycle_regularity",   "menopausal_status",
    "cycle_length_days", "last_period_date",    "contraception_type", "reproductive_notes",
};

Json clean(const Json& form) {
    Json out = Json::object();
    for (const auto name : FIELDS) {
        const std::string key(name);
        const auto value = form_values::trimmed(form, name);
        if (!value) {
            out[key] = nullptr;
            continue;
        }
        const ChoiceField* choice = nullptr;
        for (const auto& c : CHOICES)
            if (c.field == name) choice = &c;
        if (choice) {
            bool ok = false;
            for (const auto& [k, label] : choice->choices) ok = ok || k == *value;
            if (!ok) throw ValidationError("Choose a valid Reproductive Health answer.");
            out[key] = *value;
        } else if (name == "cycle_length_days") {
            long long days = 0;
            bool digits = true;
            for (char c : *value) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                days = std::min(days * 10 + (c - '0'), 100000LL);
            }
            if (!digits || days < 1 || days > CYCLE_LENGTH_MAX)
                throw ValidationError("Cycle length must be a whole number from 1 to 365 days.");
            out[key] = days;
        } else if (name == "last_period_date") {
            if (!form_values::is_iso_date(*value)) throw ValidationError("Enter a valid last period date.");
            out[key] = *value;
        } else {
            const std::size_t limit = name == "contraception_type" ? CONTRACEPTION_MAX_CHARS : NOTES_MAX_CHARS;
            if (form_values::char_count(*value) > limit)
                throw ValidationError("Contraception type allows 255 characters; reproductive notes allow 4000.");
            out[key] = *value;
        }
    }
    return out;
}

Json choices_json() {
    Json out = Json::object();
    for (const auto& c : CHOICES) {
        Json list = Json::array();
        for (const auto& [k, label] : c.choices) list.push_back({{"key", k}, {"label", label}});
        out[std::string(c.field)] = list;
    }
    return out;
}

}  // namespace reproductive_health_service
