-- Links between people tags and Google contact groups, and the audit log of the label sync.

CREATE TABLE tag_google_links (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tag_id UUID NOT NULL REFERENCES tags (id) ON DELETE CASCADE,
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    google_group_resource_name VARCHAR(100),
    google_group_name VARCHAR(255) NOT NULL,
    sync_direction VARCHAR(20) NOT NULL DEFAULT 'bidirectional',
    is_active BOOLEAN NOT NULL DEFAULT true,
    last_synced_at TIMESTAMPTZ,
    last_sync_status VARCHAR(20),
    last_sync_error TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_tag_google_link UNIQUE (tag_id, google_account_id)
);

CREATE TABLE tag_sync_log (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    tag_google_link_id UUID REFERENCES tag_google_links (id) ON DELETE SET NULL,
    tag_id UUID REFERENCES tags (id) ON DELETE SET NULL,
    google_account_id UUID REFERENCES google_accounts (id) ON DELETE SET NULL,
    action VARCHAR(30) NOT NULL,
    person_id UUID REFERENCES persons (id) ON DELETE SET NULL,
    person_name VARCHAR(255),
    direction VARCHAR(20),
    details JSONB,
    status VARCHAR(20) NOT NULL DEFAULT 'success',
    error_message TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_tag_sync_log_created ON tag_sync_log (created_at);
CREATE INDEX ix_tag_sync_log_person_id ON tag_sync_log (person_id);
