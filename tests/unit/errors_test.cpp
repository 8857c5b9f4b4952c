#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "common/errors.hpp"

// The log lines name an unexpected error by its type, so the name must read as written.
TEST(Errors, TypeNamesReadAsWrittenInCode) {
    EXPECT_EQ(error_type_name(std::runtime_error("x")), "std::runtime_error");
    EXPECT_EQ(error_type_name(ValidationError("x")), "ValidationError");
    EXPECT_EQ(error_type_name(std::bad_alloc()), "std::bad_alloc");
    const std::exception& seen_as_base = NotFoundError("x");
    EXPECT_EQ(error_type_name(seen_as_base), "NotFoundError");
}
