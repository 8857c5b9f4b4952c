-- Accounts, sign-in, leases, records and their change log, idempotent operations, uploads,
-- legacy archives and record migrations. Every row of account data carries account_id and
-- every query filters on it. Times are microseconds since the epoch (UTC).
CREATE TABLE accounts (
    id uuid PRIMARY KEY,
    email text NOT NULL UNIQUE,
    created_at text NOT NULL,
    head_cursor bigint NOT NULL DEFAULT 0,
    pruned_floor bigint NOT NULL DEFAULT 0,
    lease_counter bigint NOT NULL DEFAULT 0
);

CREATE TABLE otp_challenges (
    id uuid PRIMARY KEY,
    email text NOT NULL,
    code_hash text NOT NULL,
    ip text NOT NULL,
    created_us bigint NOT NULL,
    expires_us bigint NOT NULL,
    attempts int NOT NULL DEFAULT 0,
    used boolean NOT NULL DEFAULT false,
    superseded boolean NOT NULL DEFAULT false
);
CREATE INDEX otp_challenges_email ON otp_challenges (email, created_us);
CREATE INDEX otp_challenges_ip ON otp_challenges (ip, created_us);

CREATE TABLE sessions (
    token_hash text PRIMARY KEY,
    account_id uuid NOT NULL REFERENCES accounts (id),
    machine_id text,
    app_version text,
    created_us bigint NOT NULL,
    last_used_us bigint NOT NULL,
    revoked boolean NOT NULL DEFAULT false
);

CREATE TABLE leases (
    account_id uuid PRIMARY KEY REFERENCES accounts (id),
    device_id uuid NOT NULL,
    generation bigint NOT NULL,
    display_name text NOT NULL,
    platform_info text NOT NULL,
    app_version text NOT NULL,
    acquired_us bigint NOT NULL,
    heartbeat_us bigint,
    activity_us bigint,
    expires_us bigint NOT NULL,
    released boolean NOT NULL DEFAULT false
);

CREATE TABLE records (
    account_id uuid NOT NULL REFERENCES accounts (id),
    entity_id uuid NOT NULL,
    entity text NOT NULL,
    rank int NOT NULL,
    version int NOT NULL,
    data text,               -- current data; null for a tombstone
    live_data text NOT NULL, -- the last live data, which a restore brings back
    deleted_at text,
    created_cursor bigint NOT NULL,
    last_cursor bigint NOT NULL,
    PRIMARY KEY (account_id, entity_id)
);
CREATE INDEX records_bootstrap ON records (account_id, rank, created_cursor, entity_id);

-- What live records point at, so that a delete can refuse to strand them.
CREATE TABLE record_refs (
    account_id uuid NOT NULL,
    from_id uuid NOT NULL,
    to_id uuid NOT NULL,
    PRIMARY KEY (account_id, from_id, to_id)
);
CREATE INDEX record_refs_to ON record_refs (account_id, to_id);

-- Keys that must be unique within an account (singletons, slot keys, names).
CREATE TABLE record_keys (
    account_id uuid NOT NULL,
    key text NOT NULL,
    entity_id uuid NOT NULL,
    PRIMARY KEY (account_id, key)
);
CREATE INDEX record_keys_entity ON record_keys (account_id, entity_id);

CREATE TABLE changes (
    account_id uuid NOT NULL,
    cursor bigint NOT NULL,
    entity text NOT NULL,
    entity_id uuid NOT NULL,
    version int NOT NULL,
    action text NOT NULL,
    data text,
    deleted_at text,
    changed_at text NOT NULL,
    PRIMARY KEY (account_id, cursor)
);
CREATE INDEX changes_entity ON changes (account_id, entity_id, cursor);

CREATE TABLE operations (
    account_id uuid NOT NULL,
    operation_id text NOT NULL,
    fingerprint text NOT NULL,
    response text NOT NULL,
    created_us bigint NOT NULL,
    PRIMARY KEY (account_id, operation_id)
);

CREATE TABLE uploads (
    upload_id uuid PRIMARY KEY,
    account_id uuid NOT NULL REFERENCES accounts (id),
    operation_id text,
    metadata text NOT NULL,
    object_key text NOT NULL,
    status text NOT NULL,          -- pending, uploaded, finalized
    created_us bigint NOT NULL,
    response text,                 -- the finalize answer, replayed on repeats
    document_id uuid,
    migration_id uuid,
    migration_source_key text
);
CREATE INDEX uploads_account ON uploads (account_id, operation_id);

-- Stored objects whose document was deleted; their bytes are purged after a grace period.
CREATE TABLE purge_queue (
    object_key text PRIMARY KEY,
    account_id uuid NOT NULL,
    purge_after_us bigint NOT NULL
);

CREATE TABLE archives (
    account_id uuid NOT NULL REFERENCES accounts (id),
    version int NOT NULL,
    checksum text NOT NULL,
    size_bytes bigint NOT NULL,
    machine_id text,
    uploaded_at text NOT NULL,
    object_key text NOT NULL,
    PRIMARY KEY (account_id, version)
);

CREATE TABLE rate_events (
    bucket text NOT NULL,
    at_us bigint NOT NULL
);
CREATE INDEX rate_events_bucket ON rate_events (bucket, at_us);

CREATE TABLE oidc_states (
    state text PRIMARY KEY,
    return_url text NOT NULL,
    verifier text NOT NULL,
    expires_us bigint NOT NULL
);

CREATE TABLE migrations (
    account_id uuid NOT NULL REFERENCES accounts (id),
    migration_id uuid NOT NULL,
    device_id uuid NOT NULL,
    manifest text NOT NULL,
    manifest_hash text NOT NULL,
    status text NOT NULL,          -- started, uploading, verified, committed, aborted
    initial_cursor bigint,
    PRIMARY KEY (account_id, migration_id)
);
CREATE INDEX migrations_status ON migrations (account_id, status);

-- Records uploaded by a migration, published as creates when it is verified.
CREATE TABLE staged_records (
    account_id uuid NOT NULL,
    migration_id uuid NOT NULL,
    entity text NOT NULL,
    rank int NOT NULL,
    legacy_source_key text NOT NULL,
    entity_id uuid NOT NULL,
    chunk_index int NOT NULL,
    position int NOT NULL,
    source_hash text NOT NULL,
    source_data text NOT NULL,     -- as the device sent it, for the logical fingerprint
    data text NOT NULL,            -- with its references rewritten
    PRIMARY KEY (account_id, migration_id, entity, legacy_source_key)
);
CREATE INDEX staged_records_order ON staged_records (account_id, migration_id, rank, chunk_index, position);

CREATE TABLE staged_chunks (
    account_id uuid NOT NULL,
    migration_id uuid NOT NULL,
    entity text NOT NULL,
    chunk_index int NOT NULL,
    operation_id text NOT NULL,
    records_hash text NOT NULL,
    is_last boolean NOT NULL,
    response text NOT NULL,
    PRIMARY KEY (account_id, migration_id, entity, chunk_index)
);
CREATE INDEX staged_chunks_operation ON staged_chunks (account_id, migration_id, operation_id);

-- Where each served bootstrap page of a snapshot ended, so that the next page starts from its
-- sort key instead of counting past every earlier record. A snapshot's records and their order
-- never change, so a mark stays true; old marks are pruned.
CREATE TABLE bootstrap_marks (
    account_id uuid NOT NULL,
    snapshot bigint NOT NULL,
    ordinal bigint NOT NULL,
    rank int NOT NULL,
    created_cursor bigint NOT NULL,
    created_us bigint NOT NULL,
    PRIMARY KEY (account_id, snapshot, ordinal)
);

-- Unique keys of a migration's staged records, so that a duplicate is refused at upload.
CREATE TABLE staged_keys (
    account_id uuid NOT NULL,
    migration_id uuid NOT NULL,
    key text NOT NULL,
    PRIMARY KEY (account_id, migration_id, key)
);

-- The scheduled digest of each account and local day, claimed by the replica that sends it.
CREATE TABLE digest_sent (
    account_id uuid NOT NULL,
    day text NOT NULL,
    PRIMARY KEY (account_id, day)
);
