-- The field change history of persons and organizations, and JSON images of
-- records taken before they are changed. Neither points at its entity with a
-- foreign key: both outlive it.

CREATE TABLE field_change_history (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    entity_type VARCHAR(20) NOT NULL,
    entity_id UUID NOT NULL,
    field_name VARCHAR(100) NOT NULL,
    old_value TEXT,
    new_value TEXT,
    source_type VARCHAR(50) NOT NULL,
    source_reference VARCHAR(255),
    source_details JSONB,
    changed_by VARCHAR(50) NOT NULL DEFAULT 'owner',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_field_change_history_entity ON field_change_history (entity_type, entity_id, created_at);

CREATE TABLE record_snapshots (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    entity_type VARCHAR(20) NOT NULL,
    entity_id UUID NOT NULL,
    snapshot_json JSONB NOT NULL,
    change_source VARCHAR(50) NOT NULL,
    change_description VARCHAR(255),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
