-- The calendar's event store (a copy of each account's primary calendar,
-- instants in UTC with the offset each was written in) and the one row of
-- calendar settings; the indexes that meetings are matched and deduplicated by.

CREATE TABLE calendar_events (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    google_account_id UUID NOT NULL REFERENCES google_accounts (id) ON DELETE CASCADE,
    google_event_id VARCHAR(255) NOT NULL,
    summary VARCHAR(500),
    description TEXT,
    start_time TIMESTAMPTZ NOT NULL,
    start_offset_minutes INTEGER NOT NULL DEFAULT 0,
    end_time TIMESTAMPTZ NOT NULL,
    end_offset_minutes INTEGER NOT NULL DEFAULT 0,
    location VARCHAR(500),
    attendees JSONB,
    is_recurring BOOLEAN NOT NULL DEFAULT false,
    recurring_event_id VARCHAR(255),
    organizer_email VARCHAR(255),
    html_link VARCHAR(500),
    calendar_color VARCHAR(32),
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_calendar_events_account_event UNIQUE (google_account_id, google_event_id)
);
CREATE INDEX idx_calendar_events_start ON calendar_events (start_time);
CREATE INDEX idx_calendar_events_account ON calendar_events (google_account_id);
CREATE INDEX idx_calendar_events_end ON calendar_events (end_time);

CREATE TABLE calendar_settings (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    settings_key VARCHAR(32) NOT NULL DEFAULT 'default',
    timezone VARCHAR(64) NOT NULL DEFAULT 'America/New_York',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT uq_calendar_settings_key UNIQUE (settings_key)
);

-- A pending contact points at the event it was first seen in.
UPDATE pending_contacts SET source_event_id = NULL WHERE source_event_id IS NOT NULL;
ALTER TABLE pending_contacts ADD CONSTRAINT fk_pending_contacts_source_event
    FOREIGN KEY (source_event_id) REFERENCES calendar_events (id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS ix_pending_contacts_source_event_id ON pending_contacts (source_event_id);

CREATE INDEX IF NOT EXISTS idx_interactions_person_calendar_event ON interactions (person_id, calendar_event_id);
CREATE INDEX IF NOT EXISTS idx_interactions_person_gmail_thread ON interactions (person_id, gmail_thread_id);
CREATE INDEX IF NOT EXISTS ix_persons_email_lower ON persons (lower(email));
-- The two-column indexes cover the person column's own.
DROP INDEX IF EXISTS ix_interactions_person_id;
