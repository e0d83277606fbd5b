-- Saved views of the person and organization lists, and the import log table
-- (kept in the schema; nothing reads or writes it). A view's filters are JSON
-- object text rather than JSONB, so that their keys keep the order they were
-- written in (JSONB sorts them).

CREATE TABLE saved_views (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name VARCHAR(100) NOT NULL,
    entity_type VARCHAR(20) NOT NULL,
    filters TEXT DEFAULT '{}',
    sort_by VARCHAR(100),
    sort_order VARCHAR(10) NOT NULL DEFAULT 'asc',
    columns JSONB DEFAULT '[]'::jsonb,
    is_default BOOLEAN NOT NULL DEFAULT false,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE import_logs (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    import_date TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    source_file VARCHAR(200),
    records_processed INTEGER NOT NULL DEFAULT 0,
    records_imported INTEGER NOT NULL DEFAULT 0,
    records_skipped INTEGER NOT NULL DEFAULT 0,
    errors JSONB DEFAULT '[]'::jsonb,
    warnings JSONB DEFAULT '[]'::jsonb,
    completed_at TIMESTAMPTZ
);
