-- Interactions: logged contact events. They outlive their person: deleting
-- the person clears person_id and keeps the copied person_name.

CREATE TABLE interactions (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    person_id UUID REFERENCES persons (id) ON DELETE SET NULL,
    person_name VARCHAR(300),
    medium VARCHAR(50) NOT NULL DEFAULT 'other',
    interaction_date DATE,
    notes TEXT,
    files_sent TEXT,
    airtable_name VARCHAR(500),
    gmail_thread_id VARCHAR(255),
    gmail_message_id VARCHAR(255),
    calendar_event_id VARCHAR(255),
    source VARCHAR(50) NOT NULL DEFAULT 'manual',
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX ix_interactions_person_id ON interactions (person_id);

COMMENT ON COLUMN interactions.gmail_thread_id IS 'Gmail thread ID for viewing in Gmail';
COMMENT ON COLUMN interactions.gmail_message_id IS 'Gmail message ID for direct message link';
COMMENT ON COLUMN interactions.calendar_event_id IS 'Google Calendar event ID for linking to calendar';
COMMENT ON COLUMN interactions.source IS 'Source of interaction: manual entry, email import, or calendar sync';
