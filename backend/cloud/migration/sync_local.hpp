#pragma once
#include "common/json.hpp"

// When the legacy archive travels: pushed when the content changed, pulled when the cloud
// holds a newer one. Failures are results ({ok: false, reason}), never exceptions.
namespace sync_local {

struct Settings {
    bool legacy_blob_sync = false;
    bool record_sync = false;
};
void configure(const Settings& settings);

Json push();           // {ok, uploaded, version | reason}
Json pull_if_newer();  // {ok, pulled, version | reason}

// Hooks for sign-in and sign-out: after a session is stored, and before it is cleared.
Json on_signed_in();
Json on_signing_out();

}  // namespace sync_local
