-- The Google Tasks pull looks up the copies of one Google list.
CREATE INDEX IF NOT EXISTS ix_tasks_google_list_id ON tasks (google_list_id);
