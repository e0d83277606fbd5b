-- The import history: one row per import run, with the copy of a LinkedIn
-- upload kept in the data directory's imports folder under stored_filename.

CREATE TABLE import_history (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    source VARCHAR(50) NOT NULL,
    status VARCHAR(50) NOT NULL DEFAULT 'success',
    original_filename VARCHAR(255) NOT NULL,
    stored_filename VARCHAR(255),
    file_size_bytes BIGINT,
    records_parsed INTEGER NOT NULL DEFAULT 0,
    records_created INTEGER NOT NULL DEFAULT 0,
    records_updated INTEGER NOT NULL DEFAULT 0,
    records_skipped INTEGER NOT NULL DEFAULT 0,
    organizations_created INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    imported_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_import_history_imported_at ON import_history (imported_at);
