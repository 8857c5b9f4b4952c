#pragma once
// The web layer in one include for controllers.
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/static_files.hpp"
