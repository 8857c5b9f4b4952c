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

// What a form says when a save failed because the disk is full.
inline constexpr const char* DISK_FULL_MESSAGE = "The disk is full: nothing was saved. Free some space and try again.";

// True when `e` says the disk (or the user's quota) is full: SQLite's SQLITE_FULL or a file
// operation's ENOSPC or EDQUOT. Such a failure leaves nothing half-saved (a transaction, a
// file renamed into place), so a form may offer again what was typed.
bool is_disk_full(const std::exception& e);

// The readable C++ type name of `e` ("SQLite::Exception", "std::bad_alloc"), for the log lines
// that name an unexpected error without its text (which may carry record data).
std::string error_type_name(const std::exception& e);
