-- The settings page on a large contact base: the pending tab pages the
-- review queue in its order (most seen first, then most recently first
-- seen), of one status or of all.
CREATE INDEX IF NOT EXISTS idx_pending_contacts_review ON pending_contacts (status, occurrence_count, first_seen_at);
CREATE INDEX IF NOT EXISTS idx_pending_contacts_seen ON pending_contacts (occurrence_count, first_seen_at);
