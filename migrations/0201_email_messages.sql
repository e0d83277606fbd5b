-- The Gmail message store: message metadata per account, the links of each
-- message to persons, and one synchronisation state per account.

CREATE TABLE email_messages (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    gmail_message_id VARCHAR(255) NOT NULL,
    gmail_thread_id VARCHAR(255) NOT NULL,
    subject VARCHAR(1000),
    snippet TEXT,
    from_email VARCHAR(255),
    from_name VARCHAR(255),
    to_emails JSONB DEFAULT '[]'::jsonb,
    cc_emails JSONB DEFAULT '[]'::jsonb,
    bcc_emails JSONB DEFAULT '[]'::jsonb,
    is_read BOOLEAN NOT NULL DEFAULT false,
    is_starred BOOLEAN NOT NULL DEFAULT false,
    is_draft BOOLEAN NOT NULL DEFAULT false,
    is_sent BOOLEAN NOT NULL DEFAULT false,
    labels JSONB DEFAULT '[]'::jsonb,
    internal_date TIMESTAMPTZ,
    received_at TIMESTAMPTZ,
    has_attachments BOOLEAN NOT NULL DEFAULT false,
    attachment_count INTEGER NOT NULL DEFAULT 0,
    history_id BIGINT,
    synced_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_email_message_account_msg UNIQUE (google_account_id, gmail_message_id)
);
CREATE INDEX idx_email_messages_account ON email_messages (google_account_id);
CREATE INDEX idx_email_messages_thread ON email_messages (gmail_thread_id);
CREATE INDEX idx_email_messages_date ON email_messages (internal_date DESC);
CREATE INDEX idx_email_messages_from ON email_messages (from_email);
CREATE INDEX idx_email_messages_read ON email_messages (is_read);

CREATE TABLE email_person_links (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    email_message_id UUID NOT NULL REFERENCES email_messages (id) ON DELETE CASCADE,
    person_id UUID NOT NULL REFERENCES persons (id) ON DELETE CASCADE,
    link_type VARCHAR(50) NOT NULL,
    linked_by VARCHAR(50) NOT NULL DEFAULT 'auto',
    linked_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_email_person_link_unique UNIQUE (email_message_id, person_id, link_type)
);
CREATE INDEX idx_email_person_links_email ON email_person_links (email_message_id);
CREATE INDEX idx_email_person_links_person ON email_person_links (person_id);

CREATE TABLE email_sync_state (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    last_history_id BIGINT,
    last_full_sync_at TIMESTAMPTZ,
    last_incremental_sync_at TIMESTAMPTZ,
    sync_status VARCHAR(50) NOT NULL DEFAULT 'never_synced',
    error_message TEXT,
    messages_synced INTEGER NOT NULL DEFAULT 0,
    last_sync_message_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_email_sync_state_account UNIQUE (google_account_id)
);
