-- The interactions of an organization's people, their count and their latest
-- date are read from one index on (person, date) without visiting the rows.
CREATE INDEX IF NOT EXISTS ix_interactions_person_date ON interactions (person_id, interaction_date, created_at, id);
