#pragma once
#include <stdexcept>
#include <string>

// Every failure of ours that a route turns into an answer derives from AppError.
struct AppError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bad input; what() is the message shown to the user.
struct ValidationError : AppError {
    using AppError::AppError;
};

// A row the caller named does not exist.
struct NotFoundError : AppError {
    using AppError::AppError;
};

// The request conflicts with the current state (a concurrent edit, a duplicate).
struct ConflictError : AppError {
    using AppError::AppError;
};
