-- The dashboard reads the persons that have a birthday.
CREATE INDEX IF NOT EXISTS ix_persons_birthday ON persons (birthday);
