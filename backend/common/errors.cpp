#include "common/errors.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <typeinfo>

bool is_disk_full(const std::exception& e) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        const int code = sys->code().value();
        if (sys->code().category() == std::generic_category() || sys->code().category() == std::system_category())
            return code == ENOSPC || code == EDQUOT;
    }
    // SQLite's own text for SQLITE_FULL, which is what its exceptions carry; common/ does not
    // know the SQLite wrapper's types.
    return std::string_view(e.what()).find("database or disk is full") != std::string_view::npos;
}

std::string error_type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}
