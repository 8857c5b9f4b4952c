-- How far the sweep of superseded changes has got; everything up to pruned_floor is swept once
-- this catches up with it.
ALTER TABLE accounts ADD COLUMN pruned_through bigint NOT NULL DEFAULT 0;

-- A keyed check of each shared secret (never the secret), so that a replica holding another
-- secret than the rest is refused at start.
CREATE TABLE shared_secret_checks (
    name text PRIMARY KEY,
    check_hex text NOT NULL
);
