#include "services/clients/medical_conditions_service.hpp"

#include <set>

#include "common/errors.hpp"
#include "common/form_values.hpp"

namespace medical_conditions_service {

constinit const std::array<std::string_view, 18> OPTIONS = {
    "Type 2 Diabetes",     "Type 1 Diabetes",  "Prediabetes",         "Hypertension",
    "Hypothyroidism",      "Hyperthyroidism",  "PCOS / PCOD",         "High Cholesterol",
    "Fatty Liver",         "Chronic Kidney Disease", "Gout",          "Iron Deficiency Anemia",
    "Acid Reflux / GERD",  "Irritable Bowel Syndrome", "Celiac Disease", "Lactose Intolerance",
    "Constipation",        "Osteoporosis",
};

Json validate(const Json& values) {
    if (!values.is_array() || values.size() > MAX_CONDITIONS)
        throw ValidationError("Choose at most 30 medical conditions.");
    Json out = Json::array();
    std::set<std::string> seen;
    for (const auto& v : values) {
        if (!v.is_string()) throw ValidationError("Each condition must contain 1–120 characters.");
        const std::string label = form_values::trim(v.get<std::string>());
        if (label.empty() || form_values::char_count(label) > MAX_LABEL_CHARS)
            throw ValidationError("Each condition must contain 1–120 characters.");
        if (seen.insert(form_values::casefold(label)).second) out.push_back(label);
    }
    return out;
}

Json selected(const Json& client) {
    if (!client.is_object()) return Json::array();
    auto it = client.find("medical_conditions_json");
    if (it == client.end() || !it->is_string()) return Json::array();
    const Json parsed = parse_json(it->get<std::string>());
    if (parsed.is_null()) return Json::array();
    try {
        return validate(parsed);
    } catch (const ValidationError&) {
        return Json::array();
    }
}

Json from_form(const Json& form) {
    Json values = Json::array();
    for (const auto& t : form_values::texts(form, "selected_conditions")) values.push_back(t);
    return validate(values);
}

Json form_selection(const Json& form) {
    Json out = Json::array();
    for (const auto& t : form_values::texts(form, "selected_conditions")) {
        if (out.size() >= MAX_CONDITIONS) break;
        out.push_back(t);
    }
    return out;
}

std::string summary(const Json& client) {
    std::string out;
    for (const auto& label : selected(client)) {
        if (!out.empty()) out += "; ";
        out += label.get<std::string>();
    }
    if (client.is_object() && client.contains("medical_condition") && client["medical_condition"].is_string()) {
        const std::string free = form_values::trim(client["medical_condition"].get<std::string>());
        if (!free.empty()) {
            if (!out.empty()) out += "; ";
            out += free;
        }
    }
    return out;
}

}  // namespace medical_conditions_service
