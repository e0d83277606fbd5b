-- Links between persons and Google contacts, one per account and contact.

CREATE TABLE person_google_links (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    google_resource_name VARCHAR(255) NOT NULL,
    google_etag VARCHAR(100),
    synced_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_google_account_resource UNIQUE (google_account_id, google_resource_name)
);
CREATE INDEX ix_person_google_links_google_account ON person_google_links (google_account_id);
CREATE INDEX ix_person_google_links_person ON person_google_links (person_id);
